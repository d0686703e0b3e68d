// Many threads drive shared recorders through every command and setter while
// a platform thread reports meetings, and handlers call back into the
// recorders. Bounded in operations; a watchdog turns a deadlock into a
// failure. Afterwards every dispatch must have reached its handlers once
// each, in registration order, and the counts of events must add up.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "support/harness.h"

namespace quorvel {
namespace {

using testing::eventually;
using testing::report;
using testing::within;
using K = MonitorEventKind;

constexpr int kRecorders = 3;
constexpr int kHostThreads = 4;
constexpr int kOpsPerThread = 1500;
constexpr int kReports = 1500;
constexpr std::size_t kMaxHandlers = 48;

// One dispatch as this thread saw it: which recorder, which event object,
// and the ids of the handlers that ran, in order.
struct Frame {
  const Recorder* recorder;
  const Event* event;
  std::vector<int> ids;
};
thread_local std::vector<Frame> t_frames;

class Checker {
 public:
  // Checks the frames that a call on `recorder` left from `depth` on, then
  // drops them. `floor` is the handler count read before the call: a
  // dispatch that started after it must have reached at least that many.
  void settle(std::size_t depth, const Recorder* recorder, std::size_t floor) {
    for (std::size_t i = depth; i < t_frames.size(); ++i) check(t_frames[i], recorder, floor);
    t_frames.resize(depth);
  }

  void fault(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (faults_.size() < 10) faults_.push_back(std::move(what));
  }

  std::vector<std::string> faults() {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_;
  }

  // The registration order established so far for `recorder`.
  std::vector<int> order(const Recorder* recorder) {
    std::lock_guard<std::mutex> lock(mu_);
    return order_[recorder];
  }

 private:
  void check(const Frame& frame, const Recorder* recorder, std::size_t floor) {
    if (frame.recorder != recorder) return fault("a frame of another recorder was left behind");
    if (frame.ids.size() < floor) {
      return fault("a dispatch reached " + std::to_string(frame.ids.size()) + " of at least " +
                   std::to_string(floor) + " handlers");
    }
    // Every dispatch's sequence must be a prefix of one registration order.
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int>& known = order_[recorder];
    const std::size_t common = std::min(known.size(), frame.ids.size());
    if (!std::equal(frame.ids.begin(), frame.ids.begin() + common, known.begin())) {
      if (faults_.size() < 10) faults_.push_back("two dispatches disagree on handler order");
      return;
    }
    for (std::size_t i = known.size(); i < frame.ids.size(); ++i) {
      if (std::find(known.begin(), known.end(), frame.ids[i]) != known.end()) {
        if (faults_.size() < 10) faults_.push_back("a handler ran twice in one dispatch");
        return;
      }
      known.push_back(frame.ids[i]);
    }
  }

  std::mutex mu_;
  std::map<const Recorder*, std::vector<int>> order_;
  std::vector<std::string> faults_;
};

struct Counts {
  std::array<std::atomic<long>, kEventKindCount> frames{};  // dispatches seen, by kind
  std::atomic<long> granted_expected{0};                     // starts + permission requests
  std::array<std::atomic<long>, 4> reports{};                // injected, by MonitorEventKind
};

class Stress {
 public:
  Stress() {
    for (auto& r : recorders_) {
      r = Recorder::create();
      add_opener(*r);
      for (int i = 0; i < 4; ++i) add_reactor(*r);
      r->auto_record();
    }
  }

  ~Stress() {
    for (auto& r : recorders_) r->stop();
  }

  // Runs `call` on `recorder` as a top-level or nested call and checks the
  // dispatches it made.
  template <typename Call>
  void checked(Recorder& recorder, Call call) {
    const std::size_t depth = t_frames.size();
    const std::size_t floor = recorder.handler_count();
    call();
    checker_.settle(depth, &recorder, floor);
  }

  void host_thread(unsigned seed) {
    std::mt19937 rng(seed);
    for (int op = 0; op < kOpsPerThread; ++op) {
      Recorder& r = *recorders_[rng() % kRecorders];
      switch (rng() % 9) {
        case 0:
          counts_.granted_expected.fetch_add(1);
          checked(r, [&] {
            if (!r.start().ok()) checker_.fault("start failed");
          });
          break;
        case 1:
          checked(r, [&] { r.stop(); });
          break;
        case 2:
          checked(r, [&] { r.record(); });
          break;
        case 3:
          counts_.granted_expected.fetch_add(1);
          checked(r, [&] { r.request_permissions(); });
          break;
        case 4:
          if (r.handler_count() < kMaxHandlers) add_reactor(r);
          break;
        case 5:
          r.set_output_dir("/tmp/stress-" + std::to_string(op));
          break;
        case 6:
          r.set_sample_rate(static_cast<std::uint32_t>(rng()));
          break;
        case 7:
          r.auto_record();
          break;
        default:
          (void)r.settings();
          (void)r.meeting();
          break;
      }
    }
  }

  void platform_thread(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<MonitorCallback> callbacks;
    for (auto& r : recorders_) callbacks.push_back(r->make_monitor_callback());
    for (int i = 0; i < kReports; ++i) {
      const int which = static_cast<int>(rng() % kRecorders);
      const auto kind = static_cast<K>(rng() % 4);
      counts_.reports[static_cast<int>(kind)].fetch_add(1);
      checked(*recorders_[which], [&] {
        (*callbacks[which])(report(kind, "app" + std::to_string(which), i, "title",
                                   {"a", "b", std::to_string(i)}));
      });
    }
  }

  void run() {
    std::vector<std::thread> threads;
    for (int t = 0; t < kHostThreads; ++t) {
      threads.emplace_back([this, t] { host_thread(1000 + t); });
    }
    threads.emplace_back([this] { platform_thread(7); });
    for (auto& t : threads) t.join();
  }

  // One last dispatch per recorder, after every registration has landed:
  // it must reach every handler, in the order all earlier dispatches agreed
  // on.
  void final_check() {
    for (auto& r : recorders_) {
      checked(*r, [&] { r->stop(); });
      counts_.granted_expected.fetch_add(1);
      const std::size_t depth = t_frames.size();
      r->request_permissions();
      const Frame last = t_frames.at(depth);
      checker_.settle(depth, r.get(), r->handler_count());
      EXPECT_EQ(last.ids.size(), r->handler_count());
      EXPECT_EQ(last.ids, checker_.order(r.get()));
    }
  }

  Checker checker_;
  Counts counts_;

 private:
  // First handler of every recorder: opens the frame of each dispatch.
  void add_opener(Recorder& r) {
    r.on(make_handler([this, &r](const Event& e) {
      t_frames.push_back(Frame{&r, &e, {0}});
      counts_.frames[number(e.kind())].fetch_add(1);
    }));
  }

  // A handler that notes itself in the current frame and calls back into the
  // recorders, depending on the event.
  void add_reactor(Recorder& r) {
    const int id = next_id_.fetch_add(1);
    r.on(make_handler([this, &r, id](const Event& e) {
      if (t_frames.empty() || t_frames.back().recorder != &r || t_frames.back().event != &e) {
        checker_.fault("a handler ran outside its dispatch's frame");
        return;
      }
      t_frames.back().ids.push_back(id);
      if (id % 4 != 1) return;  // one reactor in four calls back
      switch (e.kind()) {
        case EventKind::MeetingDetected:
          checked(r, [&] { r.record(); });
          break;
        case EventKind::Error:
          counts_.granted_expected.fetch_add(1);
          checked(r, [&] { r.request_permissions(); });
          break;
        case EventKind::SpeakerChanged:
          if (r.handler_count() < kMaxHandlers) add_reactor(r);  // deferred: same recorder
          break;
        case EventKind::MeetingEnded:
          checked(r, [&] { r.stop(); });  // ends the meeting, nested
          break;
        default:
          break;
      }
    }));
  }

  std::array<std::shared_ptr<Recorder>, kRecorders> recorders_;
  std::atomic<int> next_id_{1};
};

TEST(Stress, EveryDispatchReachesEveryHandlerOnceInOrder) {
  ASSERT_TRUE(eventually([] { return internal::live_polling_threads() == 0; },
                         std::chrono::seconds(2)));
  Stress stress;
  within(std::chrono::seconds(120), [&] { stress.run(); });
  stress.final_check();
  EXPECT_EQ(stress.checker_.faults(), std::vector<std::string>{});

  const Counts& c = stress.counts_;
  auto frames = [&](EventKind k) { return c.frames[number(k)].load(); };
  EXPECT_EQ(frames(EventKind::MeetingDetected), c.reports[int(K::Detected)].load());
  EXPECT_EQ(frames(EventKind::MeetingUpdated), c.reports[int(K::Updated)].load());
  EXPECT_GE(frames(EventKind::MeetingEnded), c.reports[int(K::Ended)].load())
      << "stop() also ends the meeting it forgets";
  EXPECT_EQ(frames(EventKind::SpeakerChanged), c.reports[int(K::Speakers)].load());
  EXPECT_EQ(frames(EventKind::PermissionsGranted), c.granted_expected.load());
  EXPECT_GE(frames(EventKind::Error), frames(EventKind::MeetingDetected))
      << "auto-record answers every detected meeting";
  ASSERT_TRUE(eventually([] { return internal::live_polling_threads() == 0; },
                         std::chrono::seconds(2)));
}

}  // namespace
}  // namespace quorvel
