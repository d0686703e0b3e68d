// start, stop, record and request_permissions, and the ending of an active
// recording.
#include <gtest/gtest.h>

#include <thread>

#include "support/harness.h"

namespace quorvel {
namespace {

using testing::EventLog;
using testing::eventually;
using testing::kDeadline;
using testing::report;
using testing::within;
using Lines = std::vector<std::string>;

const std::string kError = "h: Error message=" + std::string(kUnsupportedRecording);

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(eventually([] { return internal::live_polling_threads() == 0; },
                           std::chrono::milliseconds(2000)));
    recorder_->on(log_.handler("h"));
  }
  void TearDown() override { recorder_->stop(); }

  void deliver(MonitorEvent event) { (*recorder_->make_monitor_callback())(std::move(event)); }
  bool threads_drain_to(int n) {
    return eventually([n] { return internal::live_polling_threads() == n; },
                      Monitor::kPollInterval + std::chrono::milliseconds(700));
  }

  std::shared_ptr<Recorder> recorder_ = Recorder::create();
  EventLog log_;
};

TEST_F(Lifecycle, StartDeliversPermissionsGrantedBeforeReturningAndMonitors) {
  bool delivered_inside = false;
  recorder_->on(make_handler([&](const Event&) { delivered_inside = !recorder_->monitoring(); }));
  ASSERT_TRUE(recorder_->start().ok());
  EXPECT_TRUE(delivered_inside);
  EXPECT_TRUE(recorder_->monitoring());
  EXPECT_EQ(internal::live_polling_threads(), 1);
  EXPECT_EQ(log_.lines(), (Lines{"h: PermissionsGranted"}));
}

TEST_F(Lifecycle, StopRaisesNothingAndEndsThePollingThread) {
  ASSERT_TRUE(recorder_->start().ok());
  recorder_->stop();
  EXPECT_FALSE(recorder_->monitoring());
  EXPECT_TRUE(threads_drain_to(0));
  EXPECT_EQ(log_.lines(), (Lines{"h: PermissionsGranted"}));
}

TEST_F(Lifecycle, StopOnAFreshRecorderChangesNothing) {
  recorder_->stop();
  recorder_->stop();
  EXPECT_FALSE(recorder_->monitoring());
  EXPECT_EQ(log_.lines(), Lines{});
  EXPECT_EQ(recorder_->settings().sample_rate, 16000u);
}

TEST_F(Lifecycle, StartStopStartBuildsAFreshMonitorEachTime) {
  ASSERT_TRUE(recorder_->start().ok());
  recorder_->stop();
  ASSERT_TRUE(recorder_->start().ok());
  EXPECT_TRUE(recorder_->monitoring());
  EXPECT_EQ(log_.lines(), (Lines{"h: PermissionsGranted", "h: PermissionsGranted"}));
  recorder_->stop();
  EXPECT_TRUE(threads_drain_to(0));
}

// A second start while monitoring replaces the running monitor and stops it,
// so that after one stop no polling thread is left and nothing keeps the
// recorder alive.
TEST_F(Lifecycle, SecondStartStopsTheMonitorItReplaces) {
  std::weak_ptr<Recorder> weak = recorder_;
  ASSERT_TRUE(recorder_->start().ok());
  ASSERT_TRUE(recorder_->start().ok());
  EXPECT_EQ(log_.lines(), (Lines{"h: PermissionsGranted", "h: PermissionsGranted"}));
  EXPECT_TRUE(threads_drain_to(1));
  recorder_->stop();
  recorder_.reset();
  EXPECT_TRUE(threads_drain_to(0));
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, std::chrono::milliseconds(500)));
  recorder_ = Recorder::create();  // for TearDown
}

TEST_F(Lifecycle, ConcurrentStartsAndStopsLoseNoMonitor) {
  within(kDeadline * 4, [&] {
    for (int round = 0; round < 50; ++round) {
      std::thread starter([&] { ASSERT_TRUE(recorder_->start().ok()); });
      std::thread stopper([&] { recorder_->stop(); });
      starter.join();
      stopper.join();
    }
  });
  recorder_->stop();
  EXPECT_FALSE(recorder_->monitoring());
  EXPECT_TRUE(threads_drain_to(0));
}

TEST_F(Lifecycle, RequestPermissionsRaisesOneEventAndChangesNothing) {
  for (bool started : {false, true}) {
    if (started) {
      ASSERT_TRUE(recorder_->start().ok());
    }
    const std::size_t before = log_.lines().size();
    recorder_->request_permissions();
    Lines lines = log_.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "h: PermissionsGranted");
    EXPECT_EQ(recorder_->monitoring(), started);
    EXPECT_FALSE(recorder_->meeting().in_meeting);
  }
}

TEST_F(Lifecycle, RecordAnswersOnlyACurrentMeetingWithoutRecording) {
  recorder_->record();
  EXPECT_EQ(log_.lines(), Lines{}) << "no meeting: no event";

  deliver(report(MonitorEventKind::Detected, "zoom", 42));
  recorder_->record();
  recorder_->record();
  EXPECT_EQ(log_.lines(), (Lines{"h: MeetingDetected app=zoom pid=42", kError, kError}));
  EXPECT_TRUE(recorder_->meeting().in_meeting);
  EXPECT_EQ(recorder_->meeting().meeting_app, "zoom");

  recorder_->begin_recording(ActiveRecording(nullptr, nullptr));
  recorder_->record();
  EXPECT_EQ(log_.lines().size(), 3u) << "a recording is active: no event";

  deliver(report(MonitorEventKind::Ended, "zoom"));
  recorder_->record();
  EXPECT_EQ(log_.lines().back(), "h: MeetingEnded app=zoom") << "meeting over: no event";
}

// A polling thread that ended on a fault leaves no meeting behind: the host
// hears of the fault, and of the end of the meeting it can no longer follow.
TEST_F(Lifecycle, AFailedMonitorIsAnErrorAndEndsItsMeeting) {
  deliver(report(MonitorEventKind::Detected, "zoom", 42));
  MonitorEvent failed{MonitorEventKind::Failed, {}, 0, std::nullopt, {}};
  failed.message = "meeting monitor stopped: out of memory";
  deliver(failed);
  EXPECT_EQ(log_.lines(), (Lines{"h: MeetingDetected app=zoom pid=42",
                                 "h: Error message=meeting monitor stopped: out of memory",
                                 "h: MeetingEnded app=zoom"}));
  EXPECT_FALSE(recorder_->meeting().in_meeting);
  recorder_->stop();
  EXPECT_EQ(log_.lines().size(), 3u) << "the meeting ended once";
}

TEST_F(Lifecycle, StopEndsAnActiveRecordingOnceWithoutEventsOutsideAMeeting) {
  Lines actions;
  ASSERT_TRUE(recorder_->start().ok());
  recorder_->begin_recording(ActiveRecording([&] { actions.push_back("finish"); }));
  ASSERT_TRUE(recorder_->meeting().recording);
  recorder_->stop();
  EXPECT_EQ(actions, (Lines{"finish"}));
  EXPECT_FALSE(recorder_->meeting().recording);
  EXPECT_FALSE(recorder_->monitoring());
  recorder_->stop();
  EXPECT_EQ(actions.size(), 1u) << "the action runs at most once";
  EXPECT_EQ(log_.lines(), (Lines{"h: PermissionsGranted"}));
}

// A platform whose recording ended by itself (a failure, its thread's end)
// tells the recorder by the recording's number; the recorder then drops it
// without running its stop actions. Each begin_recording numbers a new
// recording, so a report about an earlier one is stale and changes nothing.
TEST_F(Lifecycle, ARecordingEndedByThePlatformIsDroppedUnlessTheReportIsStale) {
  Lines actions;
  auto recording = [&](const char* name) {
    return ActiveRecording([&, name] { actions.push_back(std::string(name) + " finish"); });
  };
  recorder_->begin_recording(recording("a"));
  recorder_->begin_recording(recording("b"));  // ends a, numbers b
  EXPECT_EQ(actions, (Lines{"a finish"}));
  recorder_->recording_over(1);  // a's number
  EXPECT_TRUE(recorder_->meeting().recording) << "a stale report leaves b alone";
  recorder_->recording_over(2);
  EXPECT_FALSE(recorder_->meeting().recording);
  recorder_->stop();
  EXPECT_EQ(actions.size(), 1u) << "b's action never ran: the platform had ended it";
  EXPECT_EQ(log_.lines(), Lines{}) << "no event";
}

TEST(ActiveRecording, EndRunsAPresentActionOnceAndWaitsOnlyForItsPlatform) {
  for (bool present : {true, false}) {
    Lines ran;
    {
      ActiveRecording rec(present ? ActiveRecording::StopAction([&] { ran.push_back("finish"); })
                                  : nullptr);
      ActiveRecording moved(std::move(rec));
      moved.end();
      moved.end();
      EXPECT_TRUE(moved.wait_finished(PlatformClock::now())) << "no platform to wait for";
    }  // both destructors run: nothing more
    EXPECT_EQ(ran, present ? Lines{"finish"} : Lines{});
  }
  // With a platform: finished when it says so, and not before the deadline.
  auto done = std::make_shared<RecordingDone>();
  ActiveRecording rec(nullptr, done);
  rec.end();
  EXPECT_FALSE(rec.wait_finished(PlatformClock::now() + std::chrono::milliseconds(20)));
  std::thread platform([done] { done->set(); });
  EXPECT_TRUE(rec.wait_finished(PlatformClock::now() + std::chrono::seconds(30)));
  platform.join();
}

}  // namespace
}  // namespace quorvel
