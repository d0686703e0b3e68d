#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/harness.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// One polling interval, plus slack for a loaded machine.
constexpr auto kOneCheck =
    std::chrono::duration_cast<std::chrono::milliseconds>(Monitor::kPollInterval) + 700ms;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(eventually([] { return internal::live_polling_threads() == 0; }, 2000ms))
        << "threads left over from an earlier test";
  }
  static bool threads_become(int n, std::chrono::milliseconds limit = kOneCheck) {
    return eventually([n] { return internal::live_polling_threads() == n; }, limit);
  }
  static MonitorCallback counting(std::atomic<int>& calls) {
    return std::make_shared<const std::function<void(MonitorEvent)>>(
        [&calls](MonitorEvent) { calls.fetch_add(1); });
  }
};

// A platform of the test's own: each pass of its loop runs `step`, which may
// report or fail.
class ScriptedPlatform final : public PlatformBackend {
 public:
  explicit ScriptedPlatform(std::function<void(const Reporter&)> step) : step_(std::move(step)) {}

  std::unique_ptr<PlatformLoop> attach(Reporter report, Deliver) override {
    return std::make_unique<Loop>(step_, std::move(report));
  }
  bool record(RecordingRequest) override { return false; }
  void finish(std::uint64_t) override {}
  bool on_loop_thread() const noexcept override { return false; }
  bool settled() const noexcept override { return true; }
  std::string_view refusal() const noexcept override { return kUnsupportedRecording; }

 private:
  struct Loop final : PlatformLoop {
    Loop(const std::function<void(const Reporter&)>& s, Reporter r)
        : step(s), report(std::move(r)) {}
    void run_until(PlatformClock::time_point deadline) override {
      step(report);
      std::this_thread::sleep_until(std::min(deadline, PlatformClock::now() + 5ms));
    }
    void shut_down() override {}
    const std::function<void(const Reporter&)>& step;
    Reporter report;
  };

  std::function<void(const Reporter&)> step_;
};

MonitorEvent detected_report() {
  return MonitorEvent{MonitorEventKind::Detected, "Zoom", 1, std::nullopt, {}};
}

TEST_F(MonitorTest, AFaultThatEndsThePollingThreadIsReportedOnceAndStopsIt) {
  int passes = 0;
  auto monitor = Monitor::create(std::make_shared<ScriptedPlatform>([&](const auto& report) {
    if (++passes == 1) report(detected_report());
    if (passes == 3) throw std::runtime_error("the loop broke");
  }));
  std::mutex mu;
  std::vector<MonitorEvent> seen;
  monitor->on(std::make_shared<const std::function<void(MonitorEvent)>>([&](MonitorEvent e) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::move(e));
  }));
  ASSERT_TRUE(monitor->start().ok());
  EXPECT_TRUE(threads_become(0));
  EXPECT_FALSE(monitor->running());
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, MonitorEventKind::Failed);
  EXPECT_EQ(seen[1].message, "meeting monitor stopped: the loop broke");
}

TEST_F(MonitorTest, StopWaitsForAReportInProgressAndNoneStartsAfter) {
  auto monitor = Monitor::create(std::make_shared<ScriptedPlatform>(
      [](const auto& report) { report(detected_report()); }));
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  monitor->on(std::make_shared<const std::function<void(MonitorEvent)>>([&](MonitorEvent) {
    entered.fetch_add(1);
    std::this_thread::sleep_for(100ms);  // stop() comes while this runs
    left.fetch_add(1);
  }));
  ASSERT_TRUE(monitor->start().ok());
  ASSERT_TRUE(eventually([&] { return entered.load() > 0; }, kOneCheck));
  monitor->stop();
  const int calls = entered.load();
  EXPECT_EQ(left.load(), calls) << "stop() returned while a report was being handed over";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(entered.load(), calls) << "a report after stop()";
  EXPECT_TRUE(threads_become(0));
}

// A platform whose loop waits out each round unless woken, as the real one
// does: the monitor's threads wake for events, not for a poll interval.
class WakingPlatform final : public PlatformBackend {
 public:
  std::unique_ptr<PlatformLoop> attach(Reporter report, Deliver deliver) override {
    return std::make_unique<Loop>(*this, std::move(report), std::move(deliver));
  }
  void wake() noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  bool record(RecordingRequest) override { return false; }
  void finish(std::uint64_t) override {}
  bool on_loop_thread() const noexcept override { return false; }
  bool settled() const noexcept override { return true; }
  std::string_view refusal() const noexcept override { return kUnsupportedRecording; }

  std::atomic<int> rounds{0};
  std::thread::id loop_thread;

 private:
  struct Loop final : PlatformLoop {
    Loop(WakingPlatform& p, Reporter r, Deliver d)
        : platform(p), report(std::move(r)), deliver(std::move(d)) {}
    void run_until(PlatformClock::time_point deadline) override {
      if (platform.rounds.fetch_add(1) == 0) {
        platform.loop_thread = std::this_thread::get_id();
        report(detected_report());
      }
      std::unique_lock<std::mutex> lock(platform.mu_);
      platform.cv_.wait_until(lock, deadline, [&] { return platform.woken_; });
      platform.woken_ = false;
    }
    void shut_down() override {}
    WakingPlatform& platform;
    Reporter report;
    Deliver deliver;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The loop's rounds last as long as the platform likes (a minute when
// idle); stop() wakes it, so the threads end at once. Reports are handed to
// the callbacks on the dispatch thread, never on the thread that runs the
// loop, and a callback that does not return does not hold the loop.
TEST_F(MonitorTest, ReportsAreDeliveredOffTheLoopThreadAndStopWakesTheLoop) {
  auto platform = std::make_shared<WakingPlatform>();
  auto monitor = Monitor::create(platform);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> delivered{false};
  std::atomic<bool> on_dispatch{false};
  std::thread::id callback_thread;
  monitor->on(std::make_shared<const std::function<void(MonitorEvent)>>([&](MonitorEvent) {
    callback_thread = std::this_thread::get_id();
    on_dispatch = monitor->on_dispatch_thread();
    delivered = true;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });  // a host stalled in its handler
  }));
  ASSERT_TRUE(monitor->start().ok());
  ASSERT_TRUE(eventually([&] { return delivered.load(); }, kOneCheck));
  EXPECT_TRUE(on_dispatch.load());
  EXPECT_NE(callback_thread, platform->loop_thread);
  EXPECT_FALSE(monitor->on_dispatch_thread()) << "on the test's thread";
  platform->wake();  // a round of the loop while the handler is stalled
  EXPECT_TRUE(eventually([&] { return platform->rounds.load() >= 2; }, kOneCheck))
      << "the loop waited for the handler";
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  monitor->stop();
  EXPECT_TRUE(threads_become(0, 2000ms)) << "stop() did not wake the loop's minute-long round";
}

TEST_F(MonitorTest, ANewMonitorIsIdleAndStopChangesNothing) {
  auto monitor = Monitor::create();
  EXPECT_FALSE(monitor->running());
  EXPECT_EQ(monitor->callback_count(), 0u);
  monitor->stop();
  EXPECT_FALSE(monitor->running());
  EXPECT_EQ(internal::live_polling_threads(), 0);
}

TEST_F(MonitorTest, SecondStartIsRefusedAndSpawnsNothing) {
  auto monitor = Monitor::create();
  ASSERT_TRUE(monitor->start().ok());
  Status again = monitor->start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "monitor already started");
  EXPECT_TRUE(monitor->running());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(internal::live_polling_threads(), 1);
  monitor->stop();
  EXPECT_TRUE(threads_become(0));
}

TEST_F(MonitorTest, StopReturnsAtOnceAndTheThreadEndsAtItsNextCheck) {
  std::atomic<int> calls{0};
  auto monitor = Monitor::create();
  monitor->on(counting(calls));
  ASSERT_TRUE(monitor->start().ok());
  monitor->on(counting(calls));
  EXPECT_EQ(internal::live_polling_threads(), 1);
  std::this_thread::sleep_for(Monitor::kPollInterval + 50ms);  // past the first check
  EXPECT_EQ(internal::live_polling_threads(), 1) << "a running monitor keeps polling";
  monitor->stop();
  EXPECT_FALSE(monitor->running());
  EXPECT_TRUE(threads_become(0));
  monitor->on(counting(calls));
  EXPECT_EQ(monitor->callback_count(), 3u) << "callbacks stay registered, in every state";
  EXPECT_EQ(calls.load(), 0) << "this platform never reports";
}

// Stop, then start at once: stop() wakes the old thread, which either ends
// at once or finds the monitor running again and keeps polling beside the
// new one. Never more than the two, and all of them end after the next stop.
TEST_F(MonitorTest, RestartRightAfterStopLeavesAtMostTwoThreadsThatAllEnd) {
  auto monitor = Monitor::create();
  ASSERT_TRUE(monitor->start().ok());
  monitor->stop();
  ASSERT_TRUE(monitor->start().ok());
  std::this_thread::sleep_for(Monitor::kPollInterval + 100ms);
  const int live = internal::live_polling_threads();
  EXPECT_GE(live, 1);
  EXPECT_LE(live, 2);
  monitor->stop();
  EXPECT_TRUE(threads_become(0));
}

TEST_F(MonitorTest, TheThreadHoldsTheMonitorUntilItEnds) {
  // The thread ends within a moment of stop(): set up again until the
  // monitor's last reference outside it is let go while it still runs.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::atomic<int> calls{0};
    auto monitor = Monitor::create();
    std::weak_ptr<Monitor> weak = monitor;
    monitor->on(counting(calls));
    ASSERT_TRUE(monitor->start().ok());
    monitor->stop();
    monitor.reset();
    if (weak.expired()) {
      ASSERT_TRUE(threads_become(0));
      continue;  // the thread had ended already
    }
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, kOneCheck));
    return;
  }
  FAIL() << "the thread never outlived the monitor's last outside reference in 50 tries";
}

// A handler that notes the thread on which it (and so its recorder) dies.
class DestructionWitness final : public EventHandler {
 public:
  DestructionWitness(std::atomic<bool>& destroyed, std::thread::id& on)
      : destroyed_(destroyed), on_(on) {}
  ~DestructionWitness() override {
    on_ = std::this_thread::get_id();
    destroyed_.store(true);
  }
  void operator()(const Event&) const override {}

 private:
  std::atomic<bool>& destroyed_;
  std::thread::id& on_;
};

TEST_F(MonitorTest, AStoppedRecorderWithoutFacesDiesOnThePollingThread) {
  // As above: a thread that ends between stop() and the face letting go
  // rightly leaves the recorder to die here, so set up again until the
  // face lets go while the thread still runs.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::atomic<bool> destroyed{false};
    std::thread::id destroyed_on;
    auto recorder = Recorder::create();
    recorder->on(std::make_unique<DestructionWitness>(destroyed, destroyed_on));
    ASSERT_TRUE(recorder->start().ok());
    recorder->stop();
    recorder.reset();  // the face lets go; the monitor's callback may still hold it
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }, kOneCheck));
    ASSERT_TRUE(threads_become(0));
    if (destroyed_on != std::this_thread::get_id()) return;
    // else the thread had ended already
  }
  FAIL() << "the thread never outlived the recorder's face in 50 tries";
}

TEST_F(MonitorTest, AStartedRecorderOutlivesItsFaces) {
  std::atomic<bool> destroyed{false};
  std::thread::id destroyed_on;
  auto recorder = Recorder::create();
  std::weak_ptr<Recorder> weak = recorder;
  recorder->on(std::make_unique<DestructionWitness>(destroyed, destroyed_on));
  ASSERT_TRUE(recorder->start().ok());
  recorder.reset();
  std::this_thread::sleep_for(2 * Monitor::kPollInterval);
  EXPECT_FALSE(destroyed.load()) << "the monitor's callback keeps the recorder alive";
  EXPECT_EQ(internal::live_polling_threads(), 1);
  if (auto again = weak.lock()) again->stop();
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }, kOneCheck));
  EXPECT_TRUE(threads_become(0));
}

}  // namespace
}  // namespace quorvel
