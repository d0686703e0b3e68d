// The detector, the app table and the helpers beside them, as pure logic:
// a model of the server's streams and a clock passed in.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "monitor/pulse/app_table.h"
#include "monitor/pulse/detector.h"

namespace quorvel::pulse {
namespace {

using namespace std::chrono_literals;

// A binary that is not in the table leaves the decision to the application name: "electron" with
// "Slack" gives Slack, while "firefox" with "Slack" stays Firefox because that binary is known.
TEST(AppTable, MatchesTheBinaryFirstThenTheApplicationNameIgnoringCase) {
  struct Case {
    const char* binary;
    const char* name;
    const char* expected;  // nullptr: not a meeting app
  };
  const Case cases[] = {
      {"zoom", "", "Zoom"},
      {"ZOOM", "", "Zoom"},
      {"teams-for-linux", "", "Microsoft Teams"},
      {"electron", "Slack", "Slack"},
      {"", "Google Chrome", "Google Chrome"},
      {"", "microsoft edge", "Microsoft Edge"},
      {"firefox", "Slack", "Firefox"},  // the binary decides
      {"zoomer", "", nullptr},          // whole names only
      {"audacity", "Audacity", nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    const KnownApp* app = match_app(c.binary, c.name);
    SCOPED_TRACE(std::string(c.binary) + " / " + c.name);
    if (c.expected == nullptr) {
      EXPECT_EQ(app, nullptr);
    } else {
      // This must be an ASSERT, since the next line dereferences app; a failure here ends the
      // test, and the remaining cases do not run.
      ASSERT_NE(app, nullptr);
      EXPECT_EQ(app->display_name, c.expected);
    }
  }
}

TEST(AppTable, EveryNameLeadsToItsOwnEntryAndTheTableCoversTheKnownApps) {
  std::set<std::string_view> shown;
  for (const KnownApp& app : known_apps()) {
    shown.insert(app.display_name);
    // Addresses are compared, not contents, so match_app has to return a pointer into the table
    // that known_apps gives out. A binary or name listed under two entries fails here too, as one
    // lookup can lead to only one of them.
    for (std::string_view binary : app.binaries) EXPECT_EQ(match_app(binary, ""), &app) << binary;
    for (std::string_view name : app.app_names) EXPECT_EQ(match_app("", name), &app) << name;
  }
  // The list is a lower bound: further apps in the table do not fail the test.
  for (const char* expected :
       {"Zoom", "Microsoft Teams", "Slack", "Discord", "Skype", "Webex", "Jitsi Meet", "Element",
        "Google Chrome", "Chromium", "Firefox", "Microsoft Edge", "Brave", "Vivaldi", "Opera"}) {
    EXPECT_EQ(shown.count(expected), 1u) << expected;
  }
}

// The result 0 stands both for the text "0" and for text that is refused, so a caller cannot tell
// the two apart. 4294967295 is the largest value 32 bits hold, and one more already gives 0.
TEST(Helpers, ParsePidTakesOnlyAWholeDecimalThatFits) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"4242", 4242}, {"0", 0},    {"4294967295", 4294967295u}, {"4294967296", 0},
      {"", 0},        {"abc", 0},  {"-1", 0},                   {"12x", 0},
      {" 12", 0},
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_pid(text), pid) << text;
}

TEST(Helpers, GenericStreamNamesAndTheAppsOwnNamesAreNoTitles) {
  const KnownApp& zoom = *match_app("zoom", "");
  // The owner carries "ZOOM VoiceEngine" as its application name, so a stream titled with exactly
  // that is refused below. " Standup " passes despite its outer spaces, while blanks alone do not.
  StreamOwner owner{1, "zoom", "ZOOM VoiceEngine", 1};
  const std::pair<const char*, bool> cases[] = {
      {"Weekly sync", true}, {"RecordStream", false}, {"recordstream", false},
      {"Playback", false},   {"", false},             {"   ", false},
      {"Zoom", false},       {"zoom", false},         {"ZOOM VoiceEngine", false},
      {" Standup ", true},
  };
  for (const auto& [name, real] : cases) EXPECT_EQ(is_real_title(name, zoom, owner), real) << name;
}

// A model with one microphone (source 1) and one monitor source (source 2).
class DetectorTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no stream, meeting or clock value carries over
  // from one to the next.
  void SetUp() override {
    detector.put_source(1, Source{"mic", false});
    detector.put_source(2, Source{"speakers.monitor", true});
  }

  // The application name stays empty, so matching rests on the binary alone. The default title is
  // a generic one, which keeps titles out of the reports unless a test passes its own.
  static CaptureStream capture(const char* binary, std::uint32_t source, std::uint32_t pid = 7,
                               std::uint32_t client = 10, const char* title = "RecordStream") {
    return CaptureStream{StreamOwner{client, binary, "", pid}, source, title};
  }

  // Moves the model's clock forward, evaluates once and turns each report into a line, in the
  // order reported. With no argument the detector is evaluated again at the same instant, so no
  // test sleeps.
  std::vector<std::string> step(Clock::duration later = 0s) {
    now += later;
    std::vector<std::string> out;
    for (const MonitorEvent& e : detector.evaluate(now)) {
      std::string line = e.kind == MonitorEventKind::Detected ? "Detected "
                         : e.kind == MonitorEventKind::Ended  ? "Ended "
                                                              : "Updated ";
      line += e.app;
      if (e.kind == MonitorEventKind::Detected) line += " pid=" + std::to_string(e.pid);
      if (e.title) line += " title=" + *e.title;
      out.push_back(line);
    }
    return out;
  }

  using V = std::vector<std::string>;
  Detector detector;
  Clock::time_point now{};
};

TEST_F(DetectorTest, AMeetingEndsOnlyAfterItsLastStreamHasBeenGoneForTheGracePeriod) {
  EXPECT_EQ(step(), V{});
  detector.put_capture(5, capture("zoom", 1, 4242));
  EXPECT_EQ(step(), V{"Detected Zoom pid=4242"});
  EXPECT_EQ(step(1s), V{});
  detector.remove_capture(5);
  // remove_capture is given no time, so this step at the unchanged clock comes before the deadline
  // is read. The clock stands at 1 s, which puts the deadline at 1 s plus kGracePeriod.
  EXPECT_EQ(step(), V{});
  ASSERT_TRUE(detector.next_deadline());
  EXPECT_EQ(*detector.next_deadline(), now + kGracePeriod);
  EXPECT_EQ(step(kGracePeriod - 1ms), V{});
  // The deadline itself already counts as expired: 1 ms earlier nothing is reported.
  EXPECT_EQ(step(1ms), V{"Ended Zoom"});
  EXPECT_FALSE(detector.next_deadline());
  EXPECT_FALSE(detector.in_meeting());
}

TEST_F(DetectorTest, AStreamBackWithinTheGracePeriodKeepsTheMeeting) {
  detector.put_capture(5, capture("zoom", 1));
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
  detector.remove_capture(5);
  EXPECT_EQ(step(), V{});
  // The stream index and the pid both differ from the first stream's, yet no second Detected
  // follows, because the app is the same.
  detector.put_capture(6, capture("zoom", 1, 8));  // reopened, even by another process
  EXPECT_EQ(step(1s), V{});
  EXPECT_FALSE(detector.next_deadline());
  // A jump well past the old deadline would bring an Ended report if the countdown had survived
  // the stream's return.
  EXPECT_EQ(step(kGracePeriod * 2), V{});
}

TEST_F(DetectorTest, OnlyKnownAppsCapturingARealSourceCount) {
  detector.set_own_client(99);
  detector.put_capture(1, capture("audacity", 1));          // not a meeting app
  detector.put_capture(2, capture("zoom", 2));              // a monitor source
  detector.put_capture(3, capture("zoom", kNoIndex));       // device not announced yet
  detector.put_capture(4, capture("zoom", 1, 7, 99));       // the library's own stream
  detector.put_capture(5, capture("zoom", 3));              // a source not listed yet
  // Each capture above fails for a single reason, so accepting any one of them would show up here
  // as a Detected line.
  EXPECT_EQ(step(), V{});
  // Capture 5 is not put again: its source is looked up when the detector evaluates, so streams
  // and sources may arrive in either order.
  detector.put_source(3, Source{"usb-mic", false});         // ... and now it is
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
}

TEST_F(DetectorTest, PipeWiresLateDeviceMakesTheStreamCount) {
  detector.put_capture(5, capture("slack", kNoIndex));
  EXPECT_EQ(step(), V{});
  // Putting a capture under an index already in use replaces the earlier entry.
  detector.put_capture(5, capture("slack", 1));  // the change event with the device
  EXPECT_EQ(step(), V{"Detected Slack pid=7"});
}

TEST_F(DetectorTest, TheNextCapturingAppIsDetectedWhenTheCurrentMeetingEnds) {
  detector.put_capture(5, capture("zoom", 1));
  detector.put_capture(6, capture("firefox", 1, 9));
  // Firefox captures too, but one meeting is reported at a time, so it waits without a report.
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
  detector.remove_capture(5);
  EXPECT_EQ(step(), V{});
  // One evaluation gives both reports, Ended first, and the waiting app needs no further step.
  EXPECT_EQ(step(kGracePeriod), (V{"Ended Zoom", "Detected Firefox pid=9"}));
}

TEST_F(DetectorTest, TitlesAreReportedOncePerDistinctRealTitle) {
  detector.put_capture(5, capture("zoom", 1, 7, 10, "RecordStream"));
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
  detector.put_capture(5, capture("zoom", 1, 7, 10, "Weekly sync"));
  EXPECT_EQ(step(), V{"Updated Zoom title=Weekly sync"});
  // Evaluating again with the title unchanged reports nothing.
  EXPECT_EQ(step(), V{});
  detector.put_capture(5, capture("zoom", 1, 7, 10, "Retro"));
  EXPECT_EQ(step(), V{"Updated Zoom title=Retro"});
}

TEST_F(DetectorTest, ALostConnectionEndsTheMeetingAtOnceAndForgetsEverything) {
  EXPECT_TRUE(detector.reset().empty()) << "no meeting, nothing to end";
  // The reset above also dropped the microphone added in SetUp, so it has to be put back before a
  // capture can count.
  detector.put_source(1, Source{"mic", false});
  detector.put_capture(5, capture("zoom", 1));
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
  // The Ended report comes from reset itself, with no clock passed in and no grace period.
  auto reports = detector.reset();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, MonitorEventKind::Ended);
  EXPECT_EQ(reports[0].app, "Zoom");
  EXPECT_FALSE(detector.has_source(1));
  EXPECT_EQ(step(), V{});
}

TEST_F(DetectorTest, MeetingStreamsNameTheCaptureSourceAndOnlyTheAppsPlayback) {
  EXPECT_FALSE(detector.meeting_streams());
  detector.put_capture(5, capture("zoom", 1));
  detector.put_playback(20, PlaybackStream{StreamOwner{10, "zoom", "", 7}, 4});
  // Both playback streams carry the same second value, 4, so only the owner can tell them apart.
  detector.put_playback(21, PlaybackStream{StreamOwner{11, "spotify", "", 8}, 4});
  // The reports are ignored, but the evaluation is needed: it starts the meeting that
  // meeting_streams describes.
  step();
  auto streams = detector.meeting_streams();
  ASSERT_TRUE(streams);
  EXPECT_EQ(streams->app->display_name, "Zoom");
  EXPECT_EQ(streams->capture_stream, 5u);
  EXPECT_EQ(streams->capture_source, 1u);
  EXPECT_EQ(streams->capture_source_name, "mic");
  EXPECT_EQ(streams->playback, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{20, 4}}));
}

}  // namespace
}  // namespace quorvel::pulse
