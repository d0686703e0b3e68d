// The detector, the app table and the helpers beside them, as pure logic:
// a model of the server's streams and a clock passed in.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "meeting/app_table.h"
#include "meeting/detector.h"

namespace quorvel::meeting {
namespace {

using namespace std::chrono_literals;

// A binary that matches settles the answer, so firefox with the name Slack is Firefox. A binary
// without an entry leaves the name to decide, so electron with the name Slack is Slack.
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
      // Ends the test on a null pointer, before the next line would dereference it.
      ASSERT_NE(app, nullptr);
      EXPECT_EQ(app->display_name, c.expected);
    }
  }
}

TEST(AppTable, EveryNameLeadsToItsOwnEntryAndTheTableCoversTheKnownApps) {
  std::set<std::string_view> shown;
  for (const KnownApp& app : known_apps()) {
    shown.insert(app.display_name);
    // Compares addresses in the table rather than shown names. If two entries listed the same
    // binary, the lookup could return just one of them, and the check would fail for the other.
    // The three loops below do the same for the other kinds of name.
    for (std::string_view binary : app.binaries) EXPECT_EQ(match_app(binary, ""), &app) << binary;
    for (std::string_view name : app.app_names) EXPECT_EQ(match_app("", name), &app) << name;
    for (std::string_view id : app.flatpak_ids) EXPECT_EQ(match_flatpak(id), &app) << id;
    for (std::string_view snap : app.snap_names) EXPECT_EQ(match_snap(snap), &app) << snap;
  }
  // The loop above cannot notice an entry that is absent, so the expected apps are listed here by
  // hand. The set drops duplicates, so a count of 1 means present, not unique.
  for (const char* expected :
       {"Zoom", "Microsoft Teams", "Slack", "Discord", "Skype", "Webex", "Jitsi Meet", "Element",
        "Google Chrome", "Chromium", "Firefox", "Microsoft Edge", "Brave", "Vivaldi", "Opera"}) {
    EXPECT_EQ(shown.count(expected), 1u) << expected;
  }
}

TEST(AppTable, TheUsualFlatpakIdsAndElectronRuntimes) {
  const std::pair<const char*, const char*> flatpaks[] = {
      {"us.zoom.Zoom", "Zoom"},
      {"com.github.IsmaelMartinez.teams_for_linux", "Microsoft Teams"},
      {"com.microsoft.Teams", "Microsoft Teams"},
      {"com.slack.Slack", "Slack"},
      {"com.discordapp.Discord", "Discord"},
      {"dev.vencord.Vesktop", "Discord"},
      {"com.skype.Client", "Skype"},
      {"im.riot.Riot", "Element"},
      {"org.jitsi.jitsi-meet", "Jitsi Meet"},
      {"com.google.Chrome", "Google Chrome"},
      {"org.chromium.Chromium", "Chromium"},
      {"org.mozilla.firefox", "Firefox"},
      {"com.microsoft.Edge", "Microsoft Edge"},
      {"com.brave.Browser", "Brave"},
      {"com.vivaldi.Vivaldi", "Vivaldi"},
      {"com.opera.Opera", "Opera"},
  };
  for (const auto& [id, name] : flatpaks) {
    const KnownApp* app = match_flatpak(id);
    ASSERT_NE(app, nullptr) << id;
    EXPECT_EQ(app->display_name, name) << id;
  }
  EXPECT_EQ(match_flatpak("org.gnome.Totem"), nullptr);
  // The runtime name may differ in case and may end in a version number, as electron25 does. A
  // longer name such as electron-app is an application's own binary and must not count as the
  // shared runtime.
  const std::pair<const char*, bool> runtimes[] = {
      {"electron", true}, {"electron25", true}, {"Electron", true},
      {"electron-app", false}, {"electro", false}, {"", false},
  };
  for (const auto& [binary, shared] : runtimes)
    EXPECT_EQ(is_shared_electron(binary), shared) << binary;
}

// Failure is reported as 0, the same result as for the text "0", so a caller cannot tell them
// apart. 4294967295 is the largest value that fits in 32 bits; one more gives 0 instead of
// wrapping round.
TEST(Helpers, ParsePidTakesOnlyAWholeDecimalThatFits) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"4242", 4242}, {"0", 0},    {"4294967295", 4294967295u}, {"4294967296", 0},
      {"", 0},        {"abc", 0},  {"-1", 0},                   {"12x", 0},
      {" 12", 0},
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_pid(text), pid) << text;
}

// The comparison ignores case and covers both the table's name for the app and the name the client
// gave itself. A name of blanks alone is no title, while blanks around a real one do not
// disqualify it.
TEST(Helpers, GenericStreamNamesAndTheAppsOwnNamesAreNoTitles) {
  // The dereference relies on the table having an entry for the binary zoom, which the table tests
  // above establish.
  const KnownApp& zoom = *match_app("zoom", "");
  StreamOwner owner{.client = 1, .process_binary = "zoom", .app_name = "ZOOM VoiceEngine"};
  const std::pair<const char*, bool> cases[] = {
      {"Weekly sync", true}, {"RecordStream", false}, {"recordstream", false},
      {"Playback", false},   {"", false},             {"   ", false},
      {"Zoom", false},       {"zoom", false},         {"ZOOM VoiceEngine", false},
      {" Standup ", true},   {"recStream", false},    {"Microphone", false},
      {"Chromium input", false},
  };
  for (const auto& [name, real] : cases) EXPECT_EQ(is_real_title(name, zoom, owner), real) << name;
}

TEST(Identity, TheAppBehindEachKindOfClient) {
  struct Case {
    const char* what;
    StreamOwner owner;
    const char* expected;  // nullptr: not a meeting app
    // Left out of most rows, so those also require that the flag is not raised for an app that was
    // identified or for an ordinary unknown program.
    bool electron_unknown = false;
  };
  // The rows fix the precedence. A known Flatpak id beats the names, and an unknown one falls
  // through to them. For a shared electron binary the application path decides; without a known
  // one, the name Chromium is not taken as the browser, because the runtime reports it for
  // whatever app it runs, yet a name such as Slack is accepted.
  const Case cases[] = {
      {"Flatpak Zoom under PipeWire",
       {.process_binary = "", .flatpak_id = "us.zoom.Zoom", .claimed_pid = 4}, "Zoom"},
      {"the Flatpak id wins over a browser's name",
       {.app_name = "Chromium", .flatpak_id = "com.slack.Slack"}, "Slack"},
      {"an unknown application.id leaves the names to decide",
       {.process_binary = "zoom", .flatpak_id = "org.example.Tool"}, "Zoom"},
      {"snap's Chromium runs a binary named chrome",
       {.process_binary = "chrome", .app_name = "Chromium", .snap = "chromium"}, "Chromium"},
      {"chrome calling itself Chromium, without a snap",
       {.process_binary = "chrome", .app_name = "Chromium"}, "Chromium"},
      {"Google Chrome", {.process_binary = "chrome", .app_name = "Google Chrome"}, "Google Chrome"},
      {"a Zoom snap", {.process_binary = "zoom", .snap = "zoom-client"}, "Zoom"},
      {"electron running teams-for-linux",
       {.process_binary = "electron", .app_name = "Chromium", .electron_app = "teams-for-linux"},
       "Microsoft Teams"},
      {"electron25 running discord",
       {.process_binary = "electron25", .app_name = "Chromium input", .electron_app = "discord"},
       "Discord"},
      {"electron with an unknown app path",
       {.process_binary = "electron", .app_name = "Chromium", .electron_app = "signal-desktop"},
       nullptr, true},
      {"electron whose app path is not visible",
       {.process_binary = "electron", .app_name = "Chromium"}, nullptr, true},
      {"electron naming an app that is no browser",
       {.process_binary = "electron", .app_name = "Slack"}, "Slack"},
      {"a player with no known name", {.process_binary = "mpv", .app_name = "mpv"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each row, so a flag raised by an earlier electron row cannot leak into a later
    // one.
    bool electron_unknown = false;
    const KnownApp* app = identify_app(c.owner, &electron_unknown);
    EXPECT_EQ(electron_unknown, c.electron_unknown);
    if (c.expected == nullptr) {
      EXPECT_EQ(app, nullptr);
    } else {
      ASSERT_NE(app, nullptr);
      EXPECT_EQ(app->display_name, c.expected);
    }
  }
}

TEST(Identity, StreamsOfOneProcessGoByTheVerifiedPidElseByTheSameClaims) {
  // The claimed pid and the verified one differ on purpose: 120 is what the client says, 100 is
  // what was verified. The first case below claims 121 but shares the verified 100, and so belongs
  // to the same process.
  const StreamOwner meeting{.client = 3, .process_binary = "electron", .app_name = "Chromium",
                            .claimed_pid = 120, .pid = 100, .electron_app = "teams-for-linux"};
  StreamOwner unverified = meeting;
  // A pid of 0 stands for "not verified", which makes the comparison fall back on what the clients
  // claim.
  unverified.pid = 0;
  struct Case {
    const char* what;
    StreamOwner other;
    bool same;
  };
  const Case cases[] = {
      {"the audio helper's other stream", {.client = 4, .process_binary = "electron",
       .app_name = "Chromium", .claimed_pid = 121, .pid = 100, .electron_app = "teams-for-linux"},
       true},
      {"a namesake player with another binary and pid",
       {.client = 5, .process_binary = "player", .app_name = "Chromium", .claimed_pid = 300,
        .pid = 300}, false},
      {"another electron app", {.client = 6, .process_binary = "electron", .app_name = "Chromium",
       .claimed_pid = 400, .pid = 400, .electron_app = "discord"}, false},
      {"a namesake claiming the binary and pid, not verified",
       {.client = 7, .process_binary = "player", .app_name = "Chromium", .claimed_pid = 120},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_process(meeting, c.other), c.same) << c.what;
  // Where no pid could be verified (a Flatpak app on these servers), the
  // same claims make the same process.
  const StreamOwner flatpak{.client = 3, .process_binary = "zoom", .flatpak_id = "us.zoom.Zoom",
                            .claimed_pid = 4};
  StreamOwner sibling = flatpak;
  // Only the client index differs from the original, which shows that two connections of one
  // process still match. Changing the claimed pid from 4 to 5 then breaks the match.
  sibling.client = 9;
  EXPECT_TRUE(same_process(flatpak, sibling));
  sibling.claimed_pid = 5;
  EXPECT_FALSE(same_process(flatpak, sibling));
  // The second owner carries nothing but client index 3, yet it matches: streams of one client
  // belong together even when no pid is verified and their other claims differ.
  EXPECT_TRUE(same_process(unverified, StreamOwner{.client = 3}));
}

TEST(Identity, WindowNamesGiveTitlesWithoutTheAppsSuffix) {
  const KnownApp& zoom = *match_app("zoom", "");
  const KnownApp& teams = *match_app("teams-for-linux", "");
  const KnownApp& chrome = *match_app("chrome", "");
  const KnownApp& firefox = *match_app("firefox", "");
  const KnownApp& edge = *match_app("msedge", "");
  struct Case {
    // A reference into the app table, so the entry itself is handed to window_title().
    const KnownApp& app;
    const char* name;
    const char* title;  // nullptr: no title
  };
  // Just the suffix of the app that owns the window is removed: Edge's row keeps "| Microsoft
  // Teams" because that is part of the page's title. The Edge row also has a zero-width space
  // inside the browser's name, and Firefox's uses an em dash as separator. A browser window whose
  // page is no meeting, like the inbox, gives no title at all.
  const Case cases[] = {
      {zoom, "Weekly sync - Zoom", "Weekly sync"},
      {zoom, "Zoom Meeting", nullptr},
      {zoom, "Zoom", nullptr},
      {zoom, "Zoom Workplace", nullptr},
      {zoom, "", nullptr},
      {teams, "Design review | Microsoft Teams", "Design review"},
      {teams, "Chat | Microsoft Teams", nullptr},
      {teams, "Microsoft Teams", nullptr},
      {chrome, "Meet \u2013 abc-defg-hij - Google Chrome", "Meet \u2013 abc-defg-hij"},
      {chrome, "Inbox (3) - Gmail - Google Chrome", nullptr},  // another tab in front
      {chrome, "Google Chrome", nullptr},
      {firefox, "Jitsi Meet \u2014 Mozilla Firefox", "Jitsi Meet"},
      {edge, "Standup | Microsoft Teams - Microsoft\u200b Edge", "Standup | Microsoft Teams"},
  };
  for (const Case& c : cases) {
    const auto title = window_title(c.name, c.app);
    if (c.title == nullptr) {
      EXPECT_FALSE(title) << c.name << " gave " << title.value_or("");
    } else {
      // The fallback text turns a missing title into a readable mismatch instead of an access to
      // an empty optional.
      EXPECT_EQ(title.value_or("(none)"), c.title) << c.name;
    }
  }
}

// A model with one microphone (source 1) and one monitor source (source 2).
class DetectorTest : public ::testing::Test {
 protected:
  // Source 3 is deliberately absent from this model, and tests use it as a source not listed yet.
  // A test that calls reset() loses both sources and must put back those it needs.
  void SetUp() override {
    detector.put_source(1, Source{"mic", false});
    detector.put_source(2, Source{"speakers.monitor", true});
  }

  // Sets the claimed and the verified pid to the same value, so these owners count as verified.
  // The default title is a generic stream name, so a test that does not pass a title gets no
  // Updated event from the stream.
  static CaptureStream capture(const char* binary, std::uint32_t source, std::uint32_t pid = 7,
                               std::uint32_t client = 10, const char* title = "RecordStream") {
    return CaptureStream{
        StreamOwner{.client = client, .process_binary = binary, .claimed_pid = pid, .pid = pid},
        source, title};
  }

  // Moves the model's clock forward, evaluates once and returns the events as text in the order
  // they were reported. Time passes here and nowhere else, so the grace period is tested without
  // waiting.
  std::vector<std::string> step(Clock::duration later = 0s) {
    now += later;
    std::vector<std::string> out;
    for (const MonitorEvent& e : detector.evaluate(now)) {
      std::string line = e.kind == MonitorEventKind::Detected ? "Detected "
                         : e.kind == MonitorEventKind::Ended  ? "Ended "
                                                              : "Updated ";
      line += e.app;
      // The pid is written for Detected alone, so the expected lines of the other kinds carry
      // none.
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

// The stream is gone at the second step() after its removal at the latest, and the deadline is
// that evaluation's time plus the grace period. One millisecond earlier nothing is reported; at
// exactly the deadline the meeting ends, so the bound is inclusive.
TEST_F(DetectorTest, AMeetingEndsOnlyAfterItsLastStreamHasBeenGoneForTheGracePeriod) {
  EXPECT_EQ(step(), V{});
  detector.put_capture(5, capture("zoom", 1, 4242));
  EXPECT_EQ(step(), V{"Detected Zoom pid=4242"});
  EXPECT_EQ(step(1s), V{});
  detector.remove_capture(5);
  EXPECT_EQ(step(), V{});
  ASSERT_TRUE(detector.next_deadline());
  EXPECT_EQ(*detector.next_deadline(), now + kGracePeriod);
  EXPECT_EQ(step(kGracePeriod - 1ms), V{});
  EXPECT_EQ(step(1ms), V{"Ended Zoom"});
  // With the meeting over there is nothing left to wait for, so no stale deadline may remain to
  // wake the caller.
  EXPECT_FALSE(detector.next_deadline());
  EXPECT_FALSE(detector.in_meeting());
}

TEST_F(DetectorTest, AStreamBackWithinTheGracePeriodKeepsTheMeeting) {
  detector.put_capture(5, capture("zoom", 1));
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
  detector.remove_capture(5);
  EXPECT_EQ(step(), V{});
  // The stream index and the pid are both new, 6 and 8 instead of 5 and 7. The meeting goes on
  // because the app is the same.
  detector.put_capture(6, capture("zoom", 1, 8));  // reopened, even by another process
  EXPECT_EQ(step(1s), V{});
  EXPECT_FALSE(detector.next_deadline());
  // Goes well past the old deadline to show that the return of the stream cancelled it rather than
  // postponed it.
  EXPECT_EQ(step(kGracePeriod * 2), V{});
}

TEST_F(DetectorTest, JudgeSaysWhyAStreamIsOrIsNotAMeeting) {
  detector.set_own_client(99);
  CaptureStream electron = capture("electron", 1);
  electron.owner.app_name = "Chromium";
  // The rows share one detector and change one thing at a time. The second keeps pid 7 and alters
  // only the client index, to the library's own 99; the fourth names source 3, which the fixture
  // never listed.
  const std::pair<CaptureStream, Verdict> cases[] = {
      {capture("zoom", 1), Verdict::Meeting},
      {capture("zoom", 1, 7, 99), Verdict::OwnStream},
      {capture("zoom", 2), Verdict::MonitorSource},
      {capture("zoom", 3), Verdict::SourceUnknown},
      {capture("audacity", 1), Verdict::UnknownApp},
      {electron, Verdict::UnknownElectronApp},
  };
  std::set<std::string> phrases;
  for (const auto& [stream, verdict] : cases) {
    const CaptureVerdict judged = detector.judge(stream);
    EXPECT_EQ(judged.verdict, verdict) << describe(verdict);
    // The app is named whatever the verdict, so that a diagnosis can say
    // which app's stream does not count and why.
    EXPECT_EQ(judged.app != nullptr,
              verdict != Verdict::UnknownApp && verdict != Verdict::UnknownElectronApp)
        << describe(verdict);
    phrases.insert(describe(verdict));
  }
  // The set holds each phrase once, so its size reaches the number of rows only if no two verdicts
  // share a phrase.
  EXPECT_EQ(phrases.size(), std::size(cases)) << "each verdict has a phrase of its own";
}

TEST_F(DetectorTest, OnlyKnownAppsCapturingARealSourceCount) {
  detector.set_own_client(99);
  detector.put_capture(1, capture("audacity", 1));          // not a meeting app
  detector.put_capture(2, capture("zoom", 2));              // a monitor source
  detector.put_capture(3, capture("zoom", kNoIndex));       // device not announced yet
  detector.put_capture(4, capture("zoom", 1, 7, 99));       // the library's own stream
  detector.put_capture(5, capture("zoom", 3));              // a source not listed yet
  EXPECT_EQ(step(), V{});
  // Listing the source is enough: stream 5 was remembered while it did not count, and is judged
  // again at the next evaluation without being put a second time. Stream 3 still has no device and
  // stays out.
  detector.put_source(3, Source{"usb-mic", false});         // ... and now it is
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
}

TEST_F(DetectorTest, ARecordingsCaptureClientsAreOwnOnlyWhileOpen) {
  detector.set_own_client(99);
  detector.add_own_client(41);
  detector.add_own_client(42);
  EXPECT_EQ(detector.judge(capture("zoom", 1, 7, 41)).verdict, Verdict::OwnStream);
  EXPECT_EQ(detector.judge(capture("zoom", 1, 7, 42)).verdict, Verdict::OwnStream);
  // PipeWire gives a closed client's index to the next client: a meeting
  // app that gets it is a meeting.
  detector.remove_own_client(41);
  // Only index 41 was released. Index 42 is still the recording's own, as the next line checks.
  EXPECT_EQ(detector.judge(capture("zoom", 1, 7, 41)).verdict, Verdict::Meeting);
  EXPECT_EQ(detector.judge(capture("zoom", 1, 7, 42)).verdict, Verdict::OwnStream);
  // A lost connection ends the recording and its captures' clients with it.
  detector.reset();
  // reset() drops the sources too. Without this line the verdict would be SourceUnknown, and the
  // test would say nothing about client 42.
  detector.put_source(1, Source{"mic", false});
  EXPECT_EQ(detector.judge(capture("zoom", 1, 7, 42)).verdict, Verdict::Meeting);
}

TEST_F(DetectorTest, PipeWiresLateDeviceMakesTheStreamCount) {
  detector.put_capture(5, capture("slack", kNoIndex));
  EXPECT_EQ(step(), V{});
  // Uses the same index, so it replaces the earlier entry for stream 5 instead of adding a second
  // stream.
  detector.put_capture(5, capture("slack", 1));  // the change event with the device
  EXPECT_EQ(step(), V{"Detected Slack pid=7"});
}

TEST_F(DetectorTest, TheNextCapturingAppIsDetectedWhenTheCurrentMeetingEnds) {
  detector.put_capture(5, capture("zoom", 1));
  detector.put_capture(6, capture("firefox", 1, 9));
  // Both apps are capturing, but one meeting is followed at a time, so Firefox is not reported
  // yet.
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
  detector.remove_capture(5);
  EXPECT_EQ(step(), V{});
  // One evaluation reports both, with the end first, so a listener does not see two meetings
  // overlap. Firefox had to wait out Zoom's grace period although it was capturing all along.
  EXPECT_EQ(step(kGracePeriod), (V{"Ended Zoom", "Detected Firefox pid=9"}));
}

TEST_F(DetectorTest, TitlesAreReportedOncePerDistinctRealTitle) {
  detector.put_capture(5, capture("zoom", 1, 7, 10, "RecordStream"));
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
  detector.put_capture(5, capture("zoom", 1, 7, 10, "Weekly sync"));
  EXPECT_EQ(step(), V{"Updated Zoom title=Weekly sync"});
  // Nothing changed since the last evaluation, so the title is not reported a second time.
  EXPECT_EQ(step(), V{});
  detector.put_capture(5, capture("zoom", 1, 7, 10, "Retro"));
  EXPECT_EQ(step(), V{"Updated Zoom title=Retro"});
}

TEST_F(DetectorTest, WindowTitlesAreReportedOnceEachAndDoNotTakeTurnsWithTheMediaName) {
  // Set before any meeting exists and not kept for later: when Zoom is detected below, the title
  // reported is the stream's Standup and not this one.
  detector.set_window_title("Weekly sync - Zoom");
  EXPECT_EQ(step(), V{}) << "no meeting, no title";
  detector.put_capture(5, capture("zoom", 1, 7, 10, "Standup"));
  EXPECT_EQ(step(), (V{"Detected Zoom pid=7", "Updated Zoom title=Standup"}));
  // The app's own window name gives no title, so the meeting keeps the one it has and nothing is
  // reported.
  detector.set_window_title("Zoom Meeting");
  EXPECT_EQ(step(), V{});
  detector.set_window_title("Weekly sync - Zoom");
  EXPECT_EQ(step(), V{"Updated Zoom title=Weekly sync"});
  detector.set_window_title("Weekly sync - Zoom");
  // Standup was already reported in this meeting. Putting the stream again must not bring it back
  // over the window's title, or the two sources would alternate with every change event.
  detector.put_capture(5, capture("zoom", 1, 7, 10, "Standup"));  // a change, same name
  EXPECT_EQ(step(1s), V{});
  detector.set_window_title("Retro - Zoom");
  EXPECT_EQ(step(), V{"Updated Zoom title=Retro"});
  detector.remove_capture(5);
  // The grace period starts at the evaluation that first finds the stream gone, not at
  // remove_capture(). This step therefore only starts it, however far the clock moved, and the
  // next one ends the meeting.
  EXPECT_EQ(step(kGracePeriod), V{});
  EXPECT_EQ(step(kGracePeriod), V{"Ended Zoom"});
  detector.put_capture(6, capture("zoom", 1, 8, 11, "RecordStream"));
  EXPECT_EQ(step(), V{"Detected Zoom pid=8"});
  // The title has to be set again, since the window title of the ended meeting did not carry over:
  // the detection just above came without an Updated event.
  detector.set_window_title("Retro - Zoom");
  EXPECT_EQ(step(), V{"Updated Zoom title=Retro"}) << "a new meeting reports its title again";
}

TEST_F(DetectorTest, ALostConnectionEndsTheMeetingAtOnceAndForgetsEverything) {
  EXPECT_TRUE(detector.reset().empty()) << "no meeting, nothing to end";
  // The reset() above had no meeting to end but still cleared the fixture's sources, so the
  // microphone must be listed again before a stream can count.
  detector.put_source(1, Source{"mic", false});
  detector.put_capture(5, capture("zoom", 1));
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
  // The end comes back from reset() itself, without a grace period and without an evaluation. A
  // caller that drops this result loses the Ended event.
  auto reports = detector.reset();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, MonitorEventKind::Ended);
  EXPECT_EQ(reports[0].app, "Zoom");
  EXPECT_FALSE(detector.has_source(1));
  // The capture was forgotten as well; otherwise the evaluation could find Zoom's stream again.
  EXPECT_EQ(step(), V{});
}

TEST_F(DetectorTest, MeetingStreamsNameTheCaptureSourceAndOnlyTheAppsPlayback) {
  EXPECT_FALSE(detector.meeting_streams());
  detector.put_capture(5, capture("zoom", 1));
  // Takes only the owner from the helper, so the playback belongs to pid 7 like the capture. Its
  // sink is 4; the next stream plays to the same sink but comes from another process and must be
  // left out.
  detector.put_playback(20, PlaybackStream{capture("zoom", 1).owner, 4});
  detector.put_playback(21, PlaybackStream{capture("spotify", 1, 8, 11).owner, 4});
  step();
  auto streams = detector.meeting_streams();
  ASSERT_TRUE(streams);
  EXPECT_EQ(streams->app->display_name, "Zoom");
  EXPECT_EQ(streams->capture_stream, 5u);
  EXPECT_EQ(streams->capture_source, 1u);
  EXPECT_EQ(streams->capture_source_name, "mic");
  // Each pair is the playback stream's index followed by the index of the sink it plays to.
  EXPECT_EQ(streams->playback, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{20, 4}}));
}

TEST_F(DetectorTest, ANamesakePlayerIsNotTheMeetingsPlayback) {
  // teams-for-linux on a shared electron: capture and playback in its audio
  // helper (claimed pid 121), whose main process is 100.
  const StreamOwner helper{.client = 10, .process_binary = "electron", .app_name = "Chromium",
                           .claimed_pid = 121, .pid = 100, .electron_app = "teams-for-linux"};
  // Claims pid 130 where the helper claims 121, but both have the verified pid 100, so playback
  // from either belongs to the meeting.
  const StreamOwner renderer{.client = 12, .process_binary = "electron", .app_name = "Chromium",
                             .claimed_pid = 130, .pid = 100, .electron_app = "teams-for-linux"};
  const StreamOwner namesake{.client = 11, .process_binary = "player", .app_name = "Chromium",
                             .claimed_pid = 300, .pid = 300};
  // Shares just the application name Chromium with the meeting. Being listed first must not make
  // it the match.
  detector.put_playback(20, PlaybackStream{namesake, 4});  // older than the meeting's
  detector.put_capture(5, CaptureStream{helper, 1, "RecordStream"});
  detector.put_playback(21, PlaybackStream{helper, 4});
  detector.put_playback(22, PlaybackStream{renderer, 6});
  // Reports the verified pid 100, not the 121 that the capturing helper claims.
  EXPECT_EQ(step(), V{"Detected Microsoft Teams pid=100"});
  auto streams = detector.meeting_streams();
  ASSERT_TRUE(streams);
  EXPECT_EQ(streams->pid, 100u);
  EXPECT_EQ(streams->playback,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{21, 4}, {22, 6}}));
}

TEST_F(DetectorTest, ABrowserThatNamesStreamsByTabGivesOnlyTheMeetingTabsPlayback) {
  // Firefox names a tab's capture and playback streams after the page;
  // Chromium calls them all "Playback" (its capture "RecordStream"). Streams
  // 20 and 21 are the browser's, 22 another program's.
  struct Case {
    const char* what;
    const char* binary;
    const char* capture_name;
    const char* meeting_playback;  // stream 20
    const char* other_playback;    // stream 21
    // An empty list is a real expectation: when the capture names a tab and no playback has that
    // name, the result is nothing, not a fallback to every stream of the browser. The fallback
    // applies when the capture's own name is generic or empty.
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"Firefox: only the meeting tab", "firefox", "Meet - abc-defg-hij", "Meet - abc-defg-hij",
       "Lofi beats - YouTube", {20}},
      {"Firefox: the meeting tab not playing yet", "firefox", "Meet - abc-defg-hij",
       "Lofi beats - YouTube", "Some podcast", {}},
      {"Firefox with a generic capture name: every stream", "firefox", "AudioCallbackDriver",
       "Meet - abc-defg-hij", "Lofi beats - YouTube", {20, 21}},
      {"Chromium: generic names, every stream", "chromium", "RecordStream", "Playback",
       "Playback", {20, 21}},
      {"Chromium with an empty capture name: every stream", "chromium", "", "Playback",
       "Playback", {20, 21}},
      {"not a browser: every stream, whatever the names", "zoom", "Weekly sync", "playStream",
       "Ringtone", {20, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A detector of its own for each row, so no meeting, title or stream from the previous row can
    // affect it. The fixture's detector is not used here.
    Detector d;
    d.put_source(1, Source{"mic", false});
    const StreamOwner app = capture(c.binary, 1).owner;
    d.put_capture(5, CaptureStream{app, 1, c.capture_name});
    d.put_playback(20, PlaybackStream{app, 4, c.meeting_playback});
    d.put_playback(21, PlaybackStream{app, 4, c.other_playback});
    // Carries the same name as the meeting's playback but a different owner, so a matching name
    // alone must not let a stream in.
    d.put_playback(22, PlaybackStream{capture("spotify", 1, 8, 11).owner, 4,
                                      c.meeting_playback});
    // Evaluates to take up the meeting, and stops here if the row's app was not detected.
    ASSERT_FALSE(d.evaluate(now).empty());
    auto streams = d.meeting_streams();
    ASSERT_TRUE(streams);
    std::vector<std::uint32_t> got;
    for (const auto& [sink_input, sink] : streams->playback) got.push_back(sink_input);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(DetectorTest, TheWindowsOfAClaimedPidAreLookedAtOnlyOutsideASandbox) {
  struct Case {
    const char* what;
    StreamOwner owner;
    // The expected result: at most one of the two is set. A verified pid leaves the claimed one at
    // 0, and an unverified one is passed on as claimed. A Flatpak app's claim, 4 here, is a number
    // inside its sandbox and would point at an unrelated process outside, so both are 0.
    std::uint32_t pid, claimed_pid;
  };
  const Case cases[] = {
      {"verified", {.client = 10, .process_binary = "zoom", .claimed_pid = 70, .pid = 7}, 7, 0},
      {"claimed only", {.client = 10, .process_binary = "zoom", .claimed_pid = 70}, 0, 70},
      {"in a sandbox", {.client = 10, .process_binary = "zoom", .flatpak_id = "us.zoom.Zoom",
                        .claimed_pid = 4}, 0, 0},
  };
  for (const Case& c : cases) {
    detector.put_capture(5, CaptureStream{c.owner, 1, "RecordStream"});
    step();
    auto streams = detector.meeting_streams();
    ASSERT_TRUE(streams) << c.what;
    EXPECT_EQ(streams->pid, c.pid) << c.what;
    EXPECT_EQ(streams->claimed_pid, c.claimed_pid) << c.what;
    // Ends this row's meeting at once, so the next row is not taken for its continuation within
    // the grace period. The source goes with it and is listed again below.
    detector.reset();
    detector.put_source(1, Source{"mic", false});
  }
}

TEST_F(DetectorTest, AStreamReopenedByAnotherProcessCarriesTheMeetingOn) {
  detector.put_capture(5, capture("zoom", 1, 7, 10));
  detector.put_playback(20, PlaybackStream{capture("zoom", 1, 7, 10).owner, 4});
  // Already present while process 7 holds the meeting, but owned by process 8, so it becomes the
  // meeting's playback only after the capture moves there.
  detector.put_playback(21, PlaybackStream{capture("zoom", 1, 8, 11).owner, 4});
  EXPECT_EQ(step(), V{"Detected Zoom pid=7"});
  detector.remove_capture(5);
  detector.remove_playback(20);
  detector.put_capture(6, capture("zoom", 1, 8, 11));
  EXPECT_EQ(step(1s), V{});
  auto streams = detector.meeting_streams();
  ASSERT_TRUE(streams);
  // No event announces the change of process: the meeting stays the one detected with pid 7, while
  // its streams are now looked up by the new capture's owner.
  EXPECT_EQ(streams->pid, 8u);
  EXPECT_EQ(streams->playback, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{21, 4}}));
}

}  // namespace
}  // namespace quorvel::meeting
