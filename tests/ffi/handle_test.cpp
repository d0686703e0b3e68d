// The C functions over a live recorder. The tests reach the recorder behind a
// handle through the handle's definition (an internal header), to inject
// meeting reports as a platform layer would and to read the settings.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/handle.h"
#include "monitor/monitor.h"
#include "quorvel.h"
#include "recorder/recorder.h"
#include "support.h"

namespace quorvel::ffi_test {
namespace {

using std::chrono::milliseconds;

Recorder& recorder_of(quorvel_t* handle) { return *handle->recorder; }

// Hands `report` to the recorder the way its monitor's callback would.
void inject(quorvel_t* handle, MonitorEvent report) {
  MonitorCallback callback = recorder_of(handle).make_monitor_callback();
  (*callback)(std::move(report));
}

MonitorEvent detected(std::string app, std::uint32_t pid = 0) {
  return MonitorEvent{MonitorEventKind::Detected, std::move(app), pid, std::nullopt, {}};
}

// One delivery as a callback saw it: which callback, how deeply nested in
// other deliveries on its thread, and the record.
struct Entry {
  std::string who;
  int depth;
  Snapshot record;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.who << '@' << e.depth << ' ';
  PrintTo(e.record, os);
}

thread_local int t_depth = 0;

class Journal {
 public:
  void add(Entry entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// What a registered callback is given as user_data: where to log, and what
// to do (inside the callback) after logging.
struct Sink {
  std::string who;
  Journal* journal;
  std::function<void(const quorvel_event_t&)> then;
};

void sink_callback(const quorvel_event_t* event, void* user_data) {
  auto* sink = static_cast<Sink*>(user_data);
  ++t_depth;
  sink->journal->add(Entry{sink->who, t_depth, snapshot(*event)});
  if (sink->then) sink->then(*event);
  --t_depth;
}

const Snapshot kGranted{.kind = QUORVEL_EVENT_PERMISSIONS_GRANTED};
const Snapshot kUnsupported{.kind = QUORVEL_EVENT_ERROR,
                            .message = "system audio tap not yet implemented on this platform"};

Snapshot meeting_detected(std::string app) {
  return Snapshot{.kind = QUORVEL_EVENT_MEETING_DETECTED, .app = std::move(app)};
}


class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = quorvel_new(); }

  void TearDown() override {
    // Free alone: it stops without calling back into sinks whose captures
    // (the test body's locals) are gone by now.
    quorvel_free(handle_);
    // Leave no polling thread (and no recorder it holds) to the next test.
    EXPECT_TRUE(eventually([] { return internal::live_polling_threads() == 0; }));
  }

  Sink& sink(std::string who, std::function<void(const quorvel_event_t&)> then = {}) {
    sinks_.push_back(std::make_unique<Sink>(Sink{std::move(who), &journal_, std::move(then)}));
    return *sinks_.back();
  }
  void listen(Sink& s) { quorvel_on(handle_, sink_callback, &s); }

  quorvel_t* handle_ = nullptr;
  Journal journal_;
  std::vector<std::unique_ptr<Sink>> sinks_;
};

TEST_F(HandleTest, EveryRaisedKindReachesTheCallbackAsItsRecord) {
  listen(sink("A"));
  ASSERT_EQ(quorvel_start(handle_), 0);
  inject(handle_, detected("Zoom", 77));
  quorvel_record(handle_);
  inject(handle_, MonitorEvent{MonitorEventKind::Updated, "Zoom", 0, "Standup", {}});
  inject(handle_, MonitorEvent{MonitorEventKind::Updated, "Zoom", 0, std::nullopt, {}});
  inject(handle_, MonitorEvent{MonitorEventKind::Speakers, "Zoom", 0, std::nullopt, {"Ann", "Bo"}});
  inject(handle_, MonitorEvent{MonitorEventKind::Ended, "Zoom", 0, std::nullopt, {}});
  quorvel_record(handle_);  // no meeting any more: nothing

  const std::vector<Entry> expected = {
      {"A", 1, kGranted},
      {"A", 1, meeting_detected("Zoom")},
      {"A", 1, kUnsupported},
      {"A", 1, {.kind = QUORVEL_EVENT_MEETING_UPDATED, .app = "Zoom", .title = "Standup"}},
      {"A", 1, {.kind = QUORVEL_EVENT_SPEAKER_CHANGED, .app = "Zoom", .speakers = "Ann\tBo"}},
      {"A", 1, {.kind = QUORVEL_EVENT_MEETING_ENDED, .app = "Zoom"}},
  };
  EXPECT_EQ(journal_.entries(), expected);
}

TEST_F(HandleTest, CallbackRunsOnTheThreadThatRaisesTheEvent) {
  std::thread::id seen;
  Sink& s = sink("A", [&seen](const quorvel_event_t&) { seen = std::this_thread::get_id(); });
  listen(s);
  ASSERT_EQ(quorvel_start(handle_), 0);
  EXPECT_EQ(seen, std::this_thread::get_id());

  std::thread other([this] { inject(handle_, detected("Zoom")); });
  const std::thread::id other_id = other.get_id();
  other.join();
  EXPECT_EQ(seen, other_id);
}

TEST_F(HandleTest, RecordFromMeetingDetectedCallbackDeliversTheErrorNested) {
  within(kDeadline, [this] {
    listen(sink("A", [this](const quorvel_event_t& e) {
      if (e.kind == QUORVEL_EVENT_MEETING_DETECTED) quorvel_record(handle_);
    }));
    listen(sink("B"));
    inject(handle_, detected("Zoom", 9));
  });
  const std::vector<Entry> expected = {
      {"A", 1, meeting_detected("Zoom")},
      {"A", 2, kUnsupported},
      {"B", 2, kUnsupported},
      {"B", 1, meeting_detected("Zoom")},
  };
  EXPECT_EQ(journal_.entries(), expected);
}

TEST_F(HandleTest, AutoRecordTwiceRecordsEveryDetectedMeeting) {
  listen(sink("A"));
  quorvel_auto_record(handle_);
  quorvel_auto_record(handle_);
  EXPECT_TRUE(recorder_of(handle_).auto_record_enabled());
  inject(handle_, detected("Zoom"));
  inject(handle_, detected("Meet"));
  const std::vector<Entry> expected = {
      {"A", 1, meeting_detected("Zoom")},
      {"A", 1, kUnsupported},
      {"A", 1, meeting_detected("Meet")},
      {"A", 1, kUnsupported},
  };
  EXPECT_EQ(journal_.entries(), expected);
}

TEST_F(HandleTest, RegistrationInsideACallbackDoesNotWaitAndCountsFromTheNextEvent) {
  bool registered = false;
  within(kDeadline, [&] {
    listen(sink("A", [&](const quorvel_event_t&) {
      if (!registered) {
        registered = true;
        listen(sink("B"));
      }
    }));
    ASSERT_EQ(quorvel_start(handle_), 0);
    quorvel_stop(handle_);
    ASSERT_EQ(quorvel_start(handle_), 0);
  });
  const std::vector<Entry> expected = {
      {"A", 1, kGranted},
      {"A", 1, kGranted},
      {"B", 1, kGranted},
  };
  EXPECT_EQ(journal_.entries(), expected);
}

TEST_F(HandleTest, NullCallbackIsNotRegistered) {
  int user_data = 0;
  quorvel_on(handle_, nullptr, &user_data);
  EXPECT_EQ(recorder_of(handle_).handler_count(), 0u);
  listen(sink("A"));
  EXPECT_EQ(recorder_of(handle_).handler_count(), 1u);
  ASSERT_EQ(quorvel_start(handle_), 0);
  EXPECT_EQ(journal_.entries(), (std::vector<Entry>{{"A", 1, kGranted}}));
}

// Settings, observed in the recorder.
struct SettingsCase {
  const char* name;
  std::function<void(quorvel_t*)> apply;
  std::optional<std::string> output_dir;  // nullopt: unchanged from "/before"
  std::uint32_t sample_rate;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class Settings : public HandleTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(Settings, AreStoredAsGivenOrIgnored) {
  quorvel_set_output_dir(handle_, "/before");
  GetParam().apply(handle_);
  const RecorderSettings s = recorder_of(handle_).settings();
  EXPECT_EQ(s.output_dir.native(), GetParam().output_dir.value_or("/before"));
  EXPECT_EQ(s.sample_rate, GetParam().sample_rate);
  EXPECT_EQ(s.extra_setting, 200u);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeValues, Settings,
    ::testing::Values(
        SettingsCase{"Untouched", [](quorvel_t*) {}, std::nullopt, 16000},
        SettingsCase{"RateZero", [](quorvel_t* h) { quorvel_set_sample_rate(h, 0); },
                     std::nullopt, 0},
        SettingsCase{"RateMax", [](quorvel_t* h) { quorvel_set_sample_rate(h, 4294967295u); },
                     std::nullopt, 4294967295u},
        SettingsCase{"RateAfterStart",
                     [](quorvel_t* h) {
                       ASSERT_EQ(quorvel_start(h), 0);
                       quorvel_set_sample_rate(h, 48000);
                     },
                     std::nullopt, 48000},
        SettingsCase{"EmptyDir", [](quorvel_t* h) { quorvel_set_output_dir(h, ""); }, "", 16000},
        SettingsCase{"TrailingSeparatorKept",
                     [](quorvel_t* h) { quorvel_set_output_dir(h, "/tmp/rec/"); }, "/tmp/rec/",
                     16000},
        SettingsCase{"RelativeNotMadeAbsolute",
                     [](quorvel_t* h) { quorvel_set_output_dir(h, "rec/../x"); }, "rec/../x",
                     16000},
        SettingsCase{"Utf8Dir",
                     [](quorvel_t* h) { quorvel_set_output_dir(h, "/tmp/M\xC3\xBCsik"); },
                     "/tmp/M\xC3\xBCsik", 16000},
        SettingsCase{"NullDirIgnored", [](quorvel_t* h) { quorvel_set_output_dir(h, nullptr); },
                     std::nullopt, 16000},
        SettingsCase{"InvalidByteIgnored",
                     [](quorvel_t* h) { quorvel_set_output_dir(h, "/tmp/\xFF"); }, std::nullopt,
                     16000},
        SettingsCase{"SurrogateIgnored",
                     [](quorvel_t* h) { quorvel_set_output_dir(h, "/tmp/\xED\xA0\x80"); },
                     std::nullopt, 16000},
        SettingsCase{"OverlongIgnored",
                     [](quorvel_t* h) { quorvel_set_output_dir(h, "/tmp/\xC0\xAF"); },
                     std::nullopt, 16000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handle, NewHandleHasTheDefaults) {
  quorvel_t* handle = quorvel_new();
  ASSERT_NE(handle, nullptr);
  const RecorderSettings s = recorder_of(handle).settings();
  EXPECT_EQ(s.output_dir.native(), std::filesystem::current_path().native());
  EXPECT_EQ(s.sample_rate, 16000u);
  EXPECT_FALSE(recorder_of(handle).auto_record_enabled());
  quorvel_free(handle);
}

TEST(Handle, TwoHandlesAreIndependent) {
  quorvel_t* one = quorvel_new();
  quorvel_t* two = quorvel_new();
  ASSERT_NE(one, two);
  EXPECT_NE(&recorder_of(one), &recorder_of(two));

  Journal journal;
  Sink sink{"A", &journal, {}};
  quorvel_on(one, sink_callback, &sink);
  quorvel_set_sample_rate(one, 8000);
  quorvel_set_output_dir(one, "/one");
  quorvel_auto_record(one);

  EXPECT_EQ(recorder_of(two).settings().sample_rate, 16000u);
  EXPECT_NE(recorder_of(two).settings().output_dir.native(), "/one");
  EXPECT_FALSE(recorder_of(two).auto_record_enabled());
  EXPECT_EQ(recorder_of(two).handler_count(), 0u);

  ASSERT_EQ(quorvel_start(two), 0);
  EXPECT_TRUE(journal.entries().empty());
  quorvel_stop(two);
  EXPECT_EQ(recorder_of(one).handler_count(), 1u);
  EXPECT_FALSE(recorder_of(one).monitoring());

  quorvel_free(two);
  quorvel_free(one);
  EXPECT_TRUE(eventually([] { return internal::live_polling_threads() == 0; }));
}

// Lifetime: a started recorder outlives its handle until it is stopped.
class Lifetime : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return internal::live_polling_threads() == 0; }));
  }
};

TEST_F(Lifetime, FreeWithoutStartReleasesAtOnce) {
  quorvel_t* handle = quorvel_new();
  const std::weak_ptr<Recorder> recorder = handle->recorder;
  quorvel_free(handle);
  EXPECT_TRUE(recorder.expired());
}

// Free stops what the host did not, and after it returns no callback runs:
// the recorder lets go of everything once its polling thread ends.
TEST_F(Lifetime, FreeAfterStartWithoutStopStopsAndCallsNothingMore) {
  quorvel_t* handle = quorvel_new();
  Journal journal;
  Sink sink{"A", &journal, {}};
  quorvel_on(handle, sink_callback, &sink);
  ASSERT_EQ(quorvel_start(handle), 0);
  std::shared_ptr<Recorder> recorder = handle->recorder;
  const std::weak_ptr<Recorder> weak = recorder;
  recorder->handle_monitor_event(detected("Zoom"));
  const std::size_t seen = journal.entries().size();
  quorvel_free(handle);
  EXPECT_FALSE(recorder->monitoring());
  EXPECT_FALSE(recorder->meeting().in_meeting);

  recorder->handle_monitor_event(detected("Zoom"));
  recorder->record();
  EXPECT_EQ(journal.entries().size(), seen) << "free called back, or a closed recorder did";
  recorder.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// A callback in flight on another thread is waited for; free from inside a
// callback returns at once, and no later callback of the handle runs, also
// not the rest of the dispatch it was called from.
TEST_F(Lifetime, FreeWaitsForACallbackInFlightUnlessCalledFromOne) {
  for (bool from_inside : {false, true}) {
    SCOPED_TRACE(from_inside ? "free inside the callback" : "free beside the callback");
    quorvel_t* handle = quorvel_new();
    Journal journal;
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    Sink first{"A", &journal, [&](const quorvel_event_t&) {
                 entered = true;
                 if (from_inside) {
                   quorvel_free(handle);
                 } else {
                   std::this_thread::sleep_for(milliseconds(100));  // free comes meanwhile
                 }
                 left = true;
               }};
    Sink second{"B", &journal, {}};
    quorvel_on(handle, sink_callback, &first);
    quorvel_on(handle, sink_callback, &second);
    MonitorCallback callback = recorder_of(handle).make_monitor_callback();
    std::thread platform([callback] { (*callback)(detected("Zoom")); });
    if (!from_inside) {
      ASSERT_TRUE(eventually([&] { return entered.load(); }));
      quorvel_free(handle);
      EXPECT_TRUE(left.load()) << "free returned while a callback ran";
    }
    platform.join();
    EXPECT_EQ(journal.entries(), (std::vector<Entry>{{"A", 1, meeting_detected("Zoom")}}))
        << "the dispatch went on after free";
  }
}

TEST_F(Lifetime, StopThenFreeReleasesEverythingOnceThePollingThreadEnds) {
  for (bool free_first : {false, true}) {
    SCOPED_TRACE(free_first ? "stop, free before the thread ends" : "stop, thread ends, free");
    quorvel_t* handle = quorvel_new();
    Journal journal;
    Sink sink{"A", &journal, {}};
    quorvel_on(handle, sink_callback, &sink);
    ASSERT_EQ(quorvel_start(handle), 0);
    const std::weak_ptr<Recorder> weak = handle->recorder;
    quorvel_stop(handle);
    if (!free_first) {
      EXPECT_TRUE(eventually([] { return internal::live_polling_threads() == 0; }));
      EXPECT_FALSE(weak.expired());  // the handle still holds it
    }
    quorvel_free(handle);
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_TRUE(eventually([] { return internal::live_polling_threads() == 0; }));
  }
}

// A callback may free its handle while the call that raised its event is in
// progress on the same thread: that call goes on without the handle (under
// ASan, no use after free) and starts nothing, stops as asked, or returns.
TEST_F(Lifetime, FreeFromACallbackOfTheCallThatRaisedIt) {
  struct Case {
    const char* name;
    int32_t kind;  // the event whose callback frees
  };
  for (const Case& c : {Case{"start", QUORVEL_EVENT_PERMISSIONS_GRANTED},
                        Case{"stop", QUORVEL_EVENT_MEETING_ENDED},
                        Case{"record without a monitor", QUORVEL_EVENT_ERROR}}) {
    SCOPED_TRACE(c.name);
    quorvel_t* handle = quorvel_new();
    Journal journal;
    std::atomic<int> freed{0};
    Sink sink{"A", &journal, [&](const quorvel_event_t& event) {
                if (event.kind == c.kind && freed.fetch_add(1) == 0) quorvel_free(handle);
              }};
    quorvel_on(handle, sink_callback, &sink);
    const std::weak_ptr<Recorder> weak = handle->recorder;
    if (c.kind == QUORVEL_EVENT_PERMISSIONS_GRANTED) {
      EXPECT_EQ(quorvel_start(handle), -1) << "a handle freed during its start was started";
    } else if (c.kind == QUORVEL_EVENT_ERROR) {
      // The call holds no reference of its own to the recorder.
      weak.lock()->handle_monitor_event(detected("Zoom"));
      quorvel_record(handle);
    } else {
      ASSERT_EQ(quorvel_start(handle), 0);
      weak.lock()->handle_monitor_event(detected("Zoom"));
      quorvel_stop(handle);
    }
    EXPECT_EQ(freed.load(), 1);
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the recorder was kept";
  }
}

// Deliveries on several threads at once, with registrations and settings
// changing meanwhile. Each callback must see every event meant for it.
struct Counter {
  std::atomic<int> errors{0};
};

void count_errors(const quorvel_event_t* event, void* user_data) {
  if (event->kind == QUORVEL_EVENT_ERROR) {
    static_cast<Counter*>(user_data)->errors.fetch_add(1, std::memory_order_relaxed);
  }
}

TEST_F(HandleTest, ConcurrentCallsOnOneHandle) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 50;
  Counter first, second, late;
  quorvel_on(handle_, count_errors, &first);
  quorvel_on(handle_, count_errors, &second);
  inject(handle_, detected("Zoom"));

  within(kDeadline, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          quorvel_record(handle_);
          quorvel_set_sample_rate(handle_, static_cast<std::uint32_t>(t * 1000 + i));
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) quorvel_on(handle_, count_errors, &late);
    });
    for (auto& thread : threads) thread.join();
  });

  EXPECT_EQ(first.errors.load(), kThreads * kRecords);
  EXPECT_EQ(second.errors.load(), kThreads * kRecords);
  EXPECT_EQ(recorder_of(handle_).handler_count(), 22u);
}

}  // namespace
}  // namespace quorvel::ffi_test
