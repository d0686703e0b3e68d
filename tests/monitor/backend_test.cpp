// The neutral core through the backend interface, with no sound server: a
// scripted backend of the tests' own (scripted_backend.h) runs under a real
// Monitor, whose threads deliver its reports and its recordings' events.
// Stream facts and timed frames go in; what the host hears, in its order,
// and the files' content come out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/scripted_backend.h"
#include "recording/recording_support.h"
#include "support/harness.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using meeting::StreamOwner;
using recording::Mixer;
using testing::Script;
using testing::ScriptedBackend;
using Hold = Script::Hold;

constexpr std::uint32_t kRate = 16000;
// How long a test waits for a state; reached in milliseconds when the
// machine is idle.
constexpr auto kBound = 20s;

const StreamOwner kZoom{.client = 10, .process_binary = "zoom", .app_name = "ZOOM VoiceEngine",
                        .claimed_pid = 4242, .pid = 4242};
const StreamOwner kFirefox{.client = 12, .process_binary = "firefox", .app_name = "Firefox",
                           .claimed_pid = 600, .pid = 600};

// A microphone (1), a sink (4) and its monitor source (2).
Script& devices(Script& script) {
  return script.source(1, "mic").source(2, "speakers.monitor", true).sink(4, "speakers", 2);
}

// A Zoom meeting found by the first look, recorded once the host asks, with
// half a second of sound from its microphone.
Script& zoom_recorded(Script& script) {
  devices(script).capture(5, kZoom, 1).settle().await_recording();
  return script.source_sound(1, 0.5, 1000, 1000);
}

// A started monitor on a scripted backend, and one log of what its host
// hears: reports and recording events alike, in the order delivered.
class Host {
 public:
  explicit Host(Script script, std::uint32_t own_client = meeting::kNoIndex)
      : backend_(std::make_shared<ScriptedBackend>(std::move(script), own_client)),
        monitor_(Monitor::create(backend_)) {
    monitor_->on(std::make_shared<const std::function<void(MonitorEvent)>>(
        [this](MonitorEvent e) { add(line(e)); }));
    EXPECT_TRUE(monitor_->start().ok());
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    monitor_->stop();
    // The threads hold the callback, and so this object: let them end.
    EXPECT_TRUE(testing::eventually([] { return internal::live_polling_threads() == 0; }, kBound));
  }

  static std::string line(const MonitorEvent& e) {
    std::string out = e.kind == MonitorEventKind::Detected ? "Detected "
                      : e.kind == MonitorEventKind::Updated ? "Updated "
                      : e.kind == MonitorEventKind::Ended    ? "Ended "
                                                            : "Other ";
    out += e.app;
    if (e.kind == MonitorEventKind::Detected) out += " pid=" + std::to_string(e.pid);
    if (e.title) out += " title=" + *e.title;
    out += " #" + std::to_string(e.meeting);
    if (e.initial) out += " initial";
    return out;
  }

  // A request to record meeting `meeting` into `dir`, logging what the
  // recorder would hear of it.
  RecordingRequest request(std::uint64_t recording, std::uint64_t meeting, fs::path dir) {
    RecordingRequest r;
    r.recording = recording;
    r.meeting = meeting;
    r.app = "Zoom";
    r.output_dir = std::move(dir);
    r.sample_rate = kRate;
    r.emit = [this](const Event& event) {
      std::string entry(name(event.kind()));
      if (const auto* status = event.get_if<payload::CaptureStatus>())
        entry += status->capturing ? ":on" : ":off";
      if (const auto* error = event.get_if<payload::Error>()) entry += ":" + error->message;
      if (const auto* ready = event.get_if<payload::RecordingReady>()) {
        std::lock_guard<std::mutex> lock(mu_);
        ready_ = *ready;
      }
      add(entry);
    };
    r.over = [this](std::uint64_t n) { add("over:" + std::to_string(n)); };
    r.done = std::make_shared<RecordingDone>();
    return r;
  }

  // Hands a recording to the monitor: its done.
  std::shared_ptr<RecordingDone> record(RecordingRequest request) {
    auto done = request.done;
    EXPECT_TRUE(monitor_->record(std::move(request)));
    return done;
  }

  // Hands a recording to the monitor and waits for it to be over, finishing
  // it once the script waits for that; the recording's done is set.
  void record_and_finish(RecordingRequest request) {
    auto done = request.done;
    const std::uint64_t recording = request.recording;
    ASSERT_TRUE(monitor_->record(std::move(request)));
    ASSERT_TRUE(testing::eventually(
        [&] { return done->is_set() || backend_->holds(Hold::Finish); }, kBound));
    if (!done->is_set()) monitor_->finish_recording(recording);
    EXPECT_TRUE(done->wait_until(PlatformClock::now() + kBound));
  }

  bool wait_for_lines(std::size_t n) {
    return testing::eventually([&] { return lines().size() >= n; }, kBound);
  }
  bool wait_for(const std::string& entry) {
    return testing::eventually(
        [&] {
          auto l = lines();
          return std::find(l.begin(), l.end(), entry) != l.end();
        },
        kBound);
  }
  bool wait_for_hold(Hold hold) {
    return testing::eventually([&] { return backend_->holds(hold); }, kBound);
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::optional<payload::RecordingReady> ready() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ready_;
  }
  Monitor& monitor() { return *monitor_; }
  ScriptedBackend& backend() { return *backend_; }

 private:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(entry));
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<payload::RecordingReady> ready_;
  std::shared_ptr<ScriptedBackend> backend_;
  std::shared_ptr<Monitor> monitor_;
};

// The share of samples in [from, to) seconds that equal `value`.
double share(const std::vector<std::int16_t>& samples, double from, double to, std::int16_t value) {
  const auto a = static_cast<std::size_t>(from * kRate);
  const auto b = std::min(samples.size(), static_cast<std::size_t>(to * kRate));
  if (b <= a) return 0;
  return static_cast<double>(std::count(samples.begin() + a, samples.begin() + b, value)) /
         static_cast<double>(b - a);
}

using Lines = std::vector<std::string>;

// What the host hears of a meeting found by the first look and recorded
// once, with sound: over() before the last events.
const Lines kRecordedOnce{"Detected Zoom pid=4242 #1 initial", "RecordingStarted",
                          "CaptureStatus:on", "over:7", "CaptureStatus:off", "RecordingEnded",
                          "RecordingReady"};

// One meeting's reports: Detected once, Updated for each new title, Ended
// once; each meeting's own number, never 0 and never again; `initial` for
// one found by the first look, after a lost connection too.
TEST(ScriptedBackendTest, EachMeetingIsReportedInOrderUnderANumberOfItsOwn) {
  Script script;
  devices(script).capture(5, kZoom, 1).settle();
  script.at(100ms).capture(5, kZoom, 1, "Weekly sync");
  script.at(200ms).end_capture(5);
  script.at(2300ms).pass();  // the grace period is over at 2.2 s
  script.at(3000ms).capture(6, kFirefox, 1);
  script.at(3100ms).capture(7, kZoom, 1);  // waits for the current one to end
  script.at(3200ms).end_capture(6);
  script.at(5300ms).pass();
  script.at(5400ms).lose_connection();
  script.at(5500ms).source(1, "mic").capture(8, kZoom, 1).settle();
  script.at(5600ms).end_capture(8).capture(9, kZoom, 1);  // back within the grace: one meeting
  script.at(8000ms).pass();
  Host host(std::move(script));
  const Lines expected{
      "Detected Zoom pid=4242 #1 initial",
      "Updated Zoom title=Weekly sync #1",
      "Ended Zoom #1",
      "Detected Firefox pid=600 #2",
      "Ended Firefox #2",
      "Detected Zoom pid=4242 #3",
      "Ended Zoom #3",
      "Detected Zoom pid=4242 #4 initial",
  };
  ASSERT_TRUE(testing::eventually([&] { return host.backend().script_done(); }, kBound));
  ASSERT_TRUE(host.wait_for_lines(expected.size()));
  EXPECT_EQ(host.lines(), expected);
  EXPECT_TRUE(host.backend().settled());
}

// The whole sequence: the events in their order, over() before the last
// ones, and three files of the recording's length, each capture's stereo
// made mono as the mean of its channels.
TEST(ScriptedBackendTest, ARecordingGivesItsEventsInOrderAndThreeFilesOfWhatEachCaptureHeard) {
  recording::testing::TempDir dir;
  Script script;
  devices(script).capture(5, kZoom, 1).playback(20, kZoom, 4).settle().await_recording();
  script.source_sound(1, 1.0, 1000, 3000).stream_sound(20, 1.0, -4000, 0);
  script.at(500ms).pass();
  script.at(1000ms).await_finish();
  Host host(std::move(script));
  ASSERT_TRUE(host.wait_for("Detected Zoom pid=4242 #1 initial"));
  host.record_and_finish(host.request(7, 1, dir.path()));
  ASSERT_TRUE(host.wait_for("RecordingReady"));
  EXPECT_EQ(host.lines(), kRecordedOnce);
  const auto ready = host.ready();
  ASSERT_TRUE(ready);
  const auto self = recording::testing::parse_wav(ready->self_path);
  const auto others = recording::testing::parse_wav(ready->others_path);
  const auto mixed = recording::testing::parse_wav(ready->mixed_path);
  ASSERT_TRUE(self && others && mixed);
  for (const auto* wav : {&*self, &*others, &*mixed}) {
    EXPECT_EQ(wav->sample_rate, kRate);
    EXPECT_NEAR(static_cast<double>(wav->samples.size()), kRate, 2);
  }
  EXPECT_GT(share(self->samples, 0.05, 0.95, 2000), 0.99);
  EXPECT_GT(share(others->samples, 0.05, 0.95, -2000), 0.99);
  EXPECT_GT(share(mixed->samples, 0.05, 0.95, Mixer::mix(2000, -2000)), 0.99);
}

// Ended without sound, or refused at its start: no file, and of the events
// only what the contract leaves.
TEST(ScriptedBackendTest, WithoutSoundOrWithoutAUsableDirectoryNoFileIsLeft) {
  struct Case {
    const char* what;
    // Prepares the scratch directory; the output directory to give.
    std::function<fs::path(const fs::path&)> output;
    std::function<void(Script&)> before_record;
    Lines expected;  // after Detected
  };
  const Case cases[] = {
      {"no sound came", [](const fs::path& d) { return d; }, [](Script&) {},
       {"over:7", "RecordingEnded"}},
      {"the directory is missing", [](const fs::path& d) { return d / "missing"; },
       [](Script&) {}, {"over:7", "Error:*"}},
      {"a file, not a directory",
       [](const fs::path& d) {
         std::ofstream(d / "file") << "x";
         return d / "file";
       },
       [](Script&) {}, {"over:7", "Error:*"}},
      {"a capture refused at once", [](const fs::path& d) { return d; },
       [](Script& s) { s.refuse_captures("Access denied"); }, {"over:7", "Error:Access denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recording::testing::TempDir scratch;
    const fs::path output = c.output(scratch.path());
    Script script;
    devices(script).capture(5, kZoom, 1).settle();
    c.before_record(script);
    script.await_recording().at(200ms).pass().at(400ms).await_finish();
    Host host(std::move(script));
    ASSERT_TRUE(host.wait_for("Detected Zoom pid=4242 #1 initial"));
    host.record_and_finish(host.request(7, 1, output));
    Lines got = host.lines();
    ASSERT_EQ(got.size(), 1 + c.expected.size()) << ::testing::PrintToString(got);
    EXPECT_EQ(got[1], c.expected[0]);
    if (c.expected[1] == "Error:*") {
      EXPECT_EQ(got[2].rfind("Error:", 0), 0u) << got[2];
    } else {
      EXPECT_EQ(got[2], c.expected[1]);
    }
    // Nothing written: the scratch directory holds what the case put there.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path())) ++entries;
    EXPECT_EQ(entries, c.what == std::string("a file, not a directory") ? 1u : 0u);
  }
}

// The disk fills while recording: the Error comes before the end's events,
// and what was written before is a valid file.
TEST(ScriptedBackendTest, AFailedWriteIsReportedBeforeTheEnd) {
  recording::testing::SmallTmpfs disk;
  QV_MOUNT_OR_SKIP(disk, "size=64k");
  Script script;
  devices(script).capture(5, kZoom, 1).settle().await_recording();
  // 3 s of three files at 16 kHz: far beyond 64 KiB.
  script.source_sound(1, 3.0, 100, 300);
  for (int ms = 500; ms <= 3000; ms += 500) script.at(std::chrono::milliseconds(ms)).pass();
  script.await_finish();
  Host host(std::move(script));
  ASSERT_TRUE(host.wait_for("Detected Zoom pid=4242 #1 initial"));
  host.record_and_finish(host.request(7, 1, disk.path()));
  const Lines got = host.lines();
  ASSERT_GE(got.size(), 7u) << ::testing::PrintToString(got);
  EXPECT_EQ(Lines(got.begin() + 1, got.begin() + 4),
            (Lines{"RecordingStarted", "CaptureStatus:on", "over:7"}));
  EXPECT_EQ(got[4].rfind("Error:", 0), 0u) << got[4];
  EXPECT_EQ(Lines(got.begin() + 5, got.begin() + 7),
            (Lines{"CaptureStatus:off", "RecordingEnded"}));
  if (const auto ready = host.ready()) {
    const auto self = recording::testing::parse_wav(ready->self_path, 2 * kRate);
    ASSERT_TRUE(self);
    EXPECT_GT(share(self->samples, 0, static_cast<double>(self->samples.size()) / kRate, 200),
              0.99);
  }
}

// A finish of another recording changes nothing; a record() that comes
// after its meeting ended is refused with over() alone; the meeting's end
// ends its recording.
TEST(ScriptedBackendTest, StaleCommandsChangeNothingAndAMeetingsEndEndsItsRecording) {
  recording::testing::TempDir dir;
  Script script;
  zoom_recorded(script).at(500ms).await_finish();
  script.at(600ms).end_capture(5);
  script.at(2700ms).await_recording();  // the late one, for meeting 1
  script.at(3000ms).capture(6, kZoom, 1);
  script.await_recording().source_sound(1, 0.5, 1000, 1000);
  script.at(3500ms).end_capture(6);
  script.at(6000ms).pass();
  Host host(std::move(script));
  ASSERT_TRUE(host.wait_for("Detected Zoom pid=4242 #1 initial"));
  const auto first_done = host.record(host.request(7, 1, dir.path()));
  ASSERT_TRUE(host.wait_for_hold(Hold::Finish));
  host.monitor().finish_recording(6);  // never seen
  host.monitor().finish_recording(7);
  ASSERT_TRUE(first_done->wait_until(PlatformClock::now() + kBound));
  ASSERT_TRUE(host.wait_for("Ended Zoom #1"));
  host.monitor().finish_recording(7);  // over already
  const auto late_done = host.record(host.request(8, 1, dir.path()));
  ASSERT_TRUE(late_done->wait_until(PlatformClock::now() + kBound));
  ASSERT_TRUE(host.wait_for("Detected Zoom pid=4242 #2"));
  const auto second_done = host.record(host.request(9, 2, dir.path()));
  ASSERT_TRUE(second_done->wait_until(PlatformClock::now() + kBound));
  ASSERT_TRUE(host.wait_for("Ended Zoom #2"));
  EXPECT_EQ(host.lines(),
            (Lines{"Detected Zoom pid=4242 #1 initial", "RecordingStarted", "CaptureStatus:on",
                   "over:7", "CaptureStatus:off", "RecordingEnded", "RecordingReady",
                   "Ended Zoom #1", "over:8", "Detected Zoom pid=4242 #2", "RecordingStarted",
                   "CaptureStatus:on", "over:9", "CaptureStatus:off", "RecordingEnded",
                   "RecordingReady", "Ended Zoom #2"}));
}

// The app moves its microphone to another source, its playback stream to
// another sink; another stream starts and the first ends. Each capture
// follows its stream: a move keeps the capture's place on the timeline and
// leaves the switch silent, and nothing of a device no longer captured, or
// of a stream gone, gets in.
TEST(ScriptedBackendTest, CapturesFollowTheirStreamsThroughMovesAndEnds) {
  recording::testing::TempDir dir;
  Script script;
  devices(script).source(3, "usb-mic").source(7, "headset.monitor", true).sink(6, "headset", 7);
  script.capture(5, kZoom, 1).playback(20, kZoom, 4).settle().await_recording();
  script.source_sound(1, 0.5, 1000, 1000).stream_sound(20, 0.5, -1000, -3000);
  script.at(400ms).pass();
  script.at(500ms).capture(5, kZoom, 3).playback(20, kZoom, 6);
  script.at(700ms).source_sound(3, 0.5, 3000, 3000).source_sound(1, 0.5, 7000, 7000);
  script.stream_sound(20, 0.4, 500, 1500);
  script.at(1100ms).playback(21, kZoom, 4);
  script.at(1200ms).end_playback(20).stream_sound(21, 0.3, 200, 200).stream_sound(20, 0.3, 9000, 9000);
  script.at(1500ms).await_finish();
  Host host(std::move(script));
  ASSERT_TRUE(host.wait_for("Detected Zoom pid=4242 #1 initial"));
  host.record_and_finish(host.request(7, 1, dir.path()));
  ASSERT_TRUE(host.wait_for("RecordingReady"));
  const auto ready = host.ready();
  ASSERT_TRUE(ready);
  const auto self = recording::testing::parse_wav(ready->self_path);
  const auto others = recording::testing::parse_wav(ready->others_path);
  ASSERT_TRUE(self && others);
  EXPECT_NEAR(static_cast<double>(self->samples.size()), 1.5 * kRate, 2);
  EXPECT_GT(share(self->samples, 0.02, 0.48, 1000), 0.99);
  EXPECT_GT(share(self->samples, 0.52, 0.68, 0), 0.99);
  EXPECT_GT(share(self->samples, 0.72, 1.18, 3000), 0.99);
  EXPECT_GT(share(self->samples, 1.22, 1.48, 0), 0.99);
  EXPECT_EQ(share(self->samples, 0, 1.5, 7000), 0.0) << "the source left behind was heard";
  EXPECT_GT(share(others->samples, 0.02, 0.48, -2000), 0.99);
  EXPECT_GT(share(others->samples, 0.52, 0.68, 0), 0.99);
  EXPECT_GT(share(others->samples, 0.72, 1.08, 1000), 0.99);
  EXPECT_GT(share(others->samples, 1.12, 1.18, 0), 0.99);
  EXPECT_GT(share(others->samples, 1.22, 1.48, 200), 0.99);
  EXPECT_EQ(share(others->samples, 0, 1.5, 9000), 0.0) << "a stream gone was heard";
}

// The monitor's stop shuts the loop down: a recording still running is
// finished, its files complete, and its end delivered.
TEST(ScriptedBackendTest, ShutDownFinishesARecordingStillRunning) {
  recording::testing::TempDir dir;
  Script script;
  zoom_recorded(script).at(500ms).await_finish();
  Host host(std::move(script));
  ASSERT_TRUE(host.wait_for("Detected Zoom pid=4242 #1 initial"));
  const auto done = host.record(host.request(7, 1, dir.path()));
  ASSERT_TRUE(host.wait_for_hold(Hold::Finish));
  host.monitor().stop();
  ASSERT_TRUE(done->wait_until(PlatformClock::now() + kBound));
  EXPECT_EQ(host.lines(), kRecordedOnce);
  const auto ready = host.ready();
  ASSERT_TRUE(ready);
  const auto self = recording::testing::parse_wav(ready->self_path);
  ASSERT_TRUE(self);
  EXPECT_GT(share(self->samples, 0.02, 0.48, 1000), 0.99);
  EXPECT_FALSE(host.monitor().record(host.request(8, 1, dir.path())))
      << "a loop that has shut down takes no recording";
}

// Who a stream's client is decides whether it is a meeting, and which app's:
// what the host hears for each kind of client. After each case's stream a
// Slack meeting follows, so that the case's reports are all in when it
// comes.
TEST(ScriptedBackendTest, TheAppReportedForEachKindOfClient) {
  constexpr std::uint32_t kOwnClient = 99;
  struct Case {
    const char* what;
    StreamOwner owner;
    std::uint32_t source;
    const char* media_name;
    Lines expected;  // before the Slack meeting
  };
  const Case cases[] = {
      {"Discord on a shared electron, by its app folder",
       {.client = 11, .process_binary = "electron25", .app_name = "Chromium input",
        .claimed_pid = 301, .pid = 300, .electron_app = "discord"},
       1, "RecordStream", {"Detected Discord pid=300 #1 initial", "Ended Discord #1"}},
      {"a shared electron on an app folder it does not know",
       {.client = 11, .process_binary = "electron", .app_name = "Chromium", .claimed_pid = 300,
        .pid = 300, .electron_app = "signal-desktop"},
       1, "RecordStream", {}},
      {"Zoom in a Flatpak sandbox, its host pid unknown",
       {.client = 11, .flatpak_id = "us.zoom.Zoom", .claimed_pid = 4},
       1, "RecordStream", {"Detected Zoom pid=0 #1 initial", "Ended Zoom #1"}},
      {"the Chromium snap, whose binary is chrome",
       {.client = 11, .process_binary = "chrome", .app_name = "Chromium", .snap = "chromium",
        .claimed_pid = 500, .pid = 500},
       1, "RecordStream", {"Detected Chromium pid=500 #1 initial", "Ended Chromium #1"}},
      {"a browser naming its stream after the meeting's page", kFirefox, 1, "Meet - abc-defg-hij",
       {"Detected Firefox pid=600 #1 initial", "Updated Firefox title=Meet - abc-defg-hij #1",
        "Ended Firefox #1"}},
      {"a player that is no meeting app",
       {.client = 11, .process_binary = "mpv", .app_name = "mpv", .claimed_pid = 700, .pid = 700},
       1, "RecordStream", {}},
      {"a meeting app capturing a monitor source", kZoom, 2, "RecordStream", {}},
      {"the library's own stream",
       {.client = kOwnClient, .process_binary = "zoom", .claimed_pid = 4242, .pid = 4242}, 1,
       "RecordStream", {}},
  };
  const StreamOwner slack{.client = 20, .process_binary = "slack", .claimed_pid = 800,
                          .pid = 800};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    devices(script).capture(5, c.owner, c.source, c.media_name);
    script.at(100ms).end_capture(5);
    script.at(2200ms).pass().settle();
    script.at(2300ms).capture(6, slack, 1);
    Host host(std::move(script), kOwnClient);
    const std::string sentinel =
        "Detected Slack pid=800 #" + std::to_string(c.expected.empty() ? 1 : 2);
    ASSERT_TRUE(host.wait_for(sentinel));
    Lines expected = c.expected;
    expected.push_back(sentinel);
    EXPECT_EQ(host.lines(), expected);
  }
}

// A recorder on the scripted backend: a record() made while the platform
// takes its first look is kept for the meeting that look finds; the
// meeting's end ends its recording, whose events come before MeetingEnded.
TEST(ScriptedBackendTest, ARecorderRecordsTheMeetingItsFirstLookFinds) {
  recording::testing::TempDir dir;
  Script script;
  script.await_host();
  devices(script).capture(5, kZoom, 1).playback(20, kZoom, 4).await_recording().settle();
  script.source_sound(1, 0.5, 1000, 1000).stream_sound(20, 0.5, -3000, -3000);
  script.at(500ms).end_capture(5).end_playback(20);
  script.at(2600ms).pass();
  auto backend = std::make_shared<ScriptedBackend>(std::move(script));
  auto recorder = internal::recorder_on([backend] { return backend; });
  testing::EventLog log;
  recorder->set_output_dir(dir.path().string());
  recorder->on(log.handler("host"));
  ASSERT_TRUE(recorder->start().ok());
  EXPECT_FALSE(backend->settled());
  recorder->record();  // nothing found yet
  backend->release();
  auto names = [&] {
    Lines out;
    for (const std::string& line : log.lines()) out.push_back(line.substr(0, line.find(" app=")));
    return out;
  };
  ASSERT_TRUE(testing::eventually(
      [&] { return !names().empty() && names().back() == "host: MeetingEnded"; }, kBound))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(names(), (Lines{"host: PermissionsGranted",
                            "host: MeetingDetected", "host: RecordingStarted",
                            "host: CaptureStatus capture_kind=Audio capturing=true",
                            "host: CaptureStatus capture_kind=Audio capturing=false",
                            "host: RecordingEnded", "host: RecordingReady",
                            "host: MeetingEnded"}));
  EXPECT_FALSE(recorder->meeting().recording) << "the recorder let go of the recording";
  recorder->stop();
  std::optional<fs::path> others;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().string().find("others") != std::string::npos) others = entry.path();
  ASSERT_TRUE(others) << "no others file in " << dir.path();
  const auto wav = recording::testing::parse_wav(*others);
  ASSERT_TRUE(wav);
  EXPECT_GT(share(wav->samples, 0.02, 0.48, -3000), 0.99);
}

}  // namespace
}  // namespace quorvel
