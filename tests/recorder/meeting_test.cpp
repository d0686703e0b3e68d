// What the recorder makes of the monitor's reports. Reports are injected
// through the recorder's monitor callback, as a platform layer would.
#include <gtest/gtest.h>

#include <thread>

#include "support/harness.h"

namespace quorvel {
namespace {

using testing::describe;
using testing::EventLog;
using testing::kDeadline;
using testing::report;
using testing::within;
using Lines = std::vector<std::string>;
using K = MonitorEventKind;

const std::string kErrorLine = "Error message=" + std::string(kUnsupportedRecording);

struct ReportCase {
  const char* label;
  bool auto_record;
  std::vector<MonitorEvent> reports;
  Lines events;  // as seen by one handler
  bool in_meeting;
  std::string meeting_app;
};

TEST(MeetingReports, EachKindTurnsIntoItsEventAndState) {
  const ReportCase cases[] = {
      {"detected", false, {report(K::Detected, "zoom", 4294967295u)},
       {"MeetingDetected app=zoom pid=4294967295"}, true, "zoom"},
      {"detected with auto-record", true, {report(K::Detected, "meet", 7)},
       {"MeetingDetected app=meet pid=7", kErrorLine}, true, "meet"},
      {"updated with title", false, {report(K::Updated, "zoom", 1, "Standup")},
       {"MeetingUpdated app=zoom title=Standup"}, false, ""},
      {"updated with empty title", false, {report(K::Updated, "zoom", 1, "")},
       {"MeetingUpdated app=zoom title="}, false, ""},
      {"updated without title", false, {report(K::Updated, "zoom", 1)}, {}, false, ""},
      {"ended without a meeting", false, {report(K::Ended, "zoom")}, {"MeetingEnded app=zoom"},
       false, ""},
      {"detected then ended keeps the app", false,
       {report(K::Detected, "zoom", 5), report(K::Ended, "teams")},
       {"MeetingDetected app=zoom pid=5", "MeetingEnded app=teams"}, false, "zoom"},
      {"two detected replace the app", false,
       {report(K::Detected, "zoom", 5), report(K::Detected, "teams", 6)},
       {"MeetingDetected app=zoom pid=5", "MeetingDetected app=teams pid=6"}, true, "teams"},
      {"update names another app", false,
       {report(K::Detected, "zoom", 5), report(K::Updated, "teams", 0, "x")},
       {"MeetingDetected app=zoom pid=5", "MeetingUpdated app=teams title=x"}, true, "zoom"},
      {"speakers in order", false, {report(K::Speakers, "zoom", 0, "t", {"B", "A"})},
       {"SpeakerChanged app=zoom speakers=B|A"}, false, ""},
      {"no speakers", false, {report(K::Speakers, "zoom", 0, std::nullopt, {})},
       {"SpeakerChanged app=zoom speakers="}, false, ""},
  };
  for (const auto& c : cases) {
    auto recorder = Recorder::create();
    Lines seen;
    recorder->on(make_handler([&](const Event& e) { seen.push_back(describe(e)); }));
    if (c.auto_record) recorder->auto_record();
    MonitorCallback callback = recorder->make_monitor_callback();
    for (const auto& r : c.reports) (*callback)(r);
    EXPECT_EQ(seen, c.events) << c.label;
    EXPECT_EQ(recorder->meeting().in_meeting, c.in_meeting) << c.label;
    EXPECT_EQ(recorder->meeting().meeting_app, c.meeting_app) << c.label;
  }
}

class Meeting : public ::testing::Test {
 protected:
  void deliver(MonitorEvent event) { (*callback_)(std::move(event)); }
  std::shared_ptr<Recorder> recorder_ = Recorder::create();
  MonitorCallback callback_ = recorder_->make_monitor_callback();
  EventLog log_;
};

// The host's way to opt in: record() from the MeetingDetected handler finds
// the meeting current, and its Error reaches every handler, the caller
// included, before record() returns.
TEST_F(Meeting, RecordFromAMeetingDetectedHandler) {
  recorder_->on(make_handler([&](const Event& e) {
    log_.add("A: " + describe(e));
    if (e.kind() != EventKind::MeetingDetected) return;
    MeetingView m = recorder_->meeting();
    log_.add("A sees in_meeting=" + std::to_string(m.in_meeting) + " app=" + m.meeting_app);
    recorder_->record();
    log_.add("A: record returned");
  }));
  recorder_->on(log_.handler("B"));
  deliver(report(K::Detected, "zoom", 9));
  EXPECT_EQ(log_.lines(), (Lines{"A: MeetingDetected app=zoom pid=9",
                                 "A sees in_meeting=1 app=zoom", "A: " + kErrorLine,
                                 "B: " + kErrorLine, "A: record returned",
                                 "B: MeetingDetected app=zoom pid=9"}));
}

TEST_F(Meeting, AutoRecordTurnedOnByTheHandlerRecordsThisMeeting) {
  recorder_->on(make_handler([&](const Event& e) {
    log_.add("A: " + describe(e));
    if (e.kind() == EventKind::MeetingDetected) recorder_->auto_record();
  }));
  deliver(report(K::Detected, "zoom", 1));
  EXPECT_EQ(log_.lines(), (Lines{"A: MeetingDetected app=zoom pid=1", "A: " + kErrorLine}));
}

// While MeetingEnded is delivered the recording is gone but the meeting is
// still current, so record() from that handler is answered.
TEST_F(Meeting, EndedStopsTheRecordingBeforeItsEvent) {
  recorder_->on(make_handler([&](const Event& e) {
    log_.add("A: " + describe(e));
    if (e.kind() != EventKind::MeetingEnded) return;
    MeetingView m = recorder_->meeting();
    log_.add("A sees recording=" + std::to_string(m.recording) +
             " in_meeting=" + std::to_string(m.in_meeting));
    recorder_->record();
  }));
  deliver(report(K::Detected, "zoom", 1));
  recorder_->begin_recording(ActiveRecording([&] { log_.add("finish"); }));
  deliver(report(K::Ended, "zoom"));
  EXPECT_EQ(log_.lines(),
            (Lines{"A: MeetingDetected app=zoom pid=1", "finish",
                   "A: MeetingEnded app=zoom", "A sees recording=0 in_meeting=1",
                   "A: " + kErrorLine}));
  EXPECT_FALSE(recorder_->meeting().in_meeting);
  EXPECT_EQ(recorder_->meeting().meeting_app, "zoom");
}

// Reports arrive on the platform layer's thread while the host uses the
// recorder on its own.
TEST_F(Meeting, ReportsFromAThreadOfTheirOwn) {
  recorder_->on(log_.handler("h"));
  recorder_->auto_record();
  within(kDeadline, [&] {
    std::thread platform([&] {
      for (int i = 0; i < 100; ++i) {
        deliver(report(K::Detected, "zoom", static_cast<std::uint32_t>(i)));
        deliver(report(K::Speakers, "zoom", 0, std::nullopt, {"A"}));
        deliver(report(K::Ended, "zoom"));
      }
    });
    for (int i = 0; i < 100; ++i) {
      recorder_->request_permissions();
      recorder_->set_output_dir("/tmp/" + std::to_string(i));
    }
    platform.join();
  });
  int detected = 0, errors = 0, granted = 0;
  for (const auto& line : log_.lines()) {
    detected += line.starts_with("h: MeetingDetected");
    errors += line.starts_with("h: Error");
    granted += line == "h: PermissionsGranted";
  }
  EXPECT_EQ(detected, 100);
  EXPECT_EQ(errors, 100);
  EXPECT_EQ(granted, 100);
  EXPECT_FALSE(recorder_->meeting().in_meeting);
}

}  // namespace
}  // namespace quorvel
