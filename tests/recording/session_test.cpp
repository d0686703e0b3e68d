// The recording session as a backend drives it, with no sound server: a
// scripted backend of the test's own opens captures, hands their stereo
// frames with their timing to the session, runs its rounds and ends it;
// what the dispatch thread would deliver runs here, in order. Checked: the
// events and their order, and the files by content.
#include "recording/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recording/recording_support.h"

namespace quorvel::recording {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = Session::Clock;

constexpr std::uint32_t kRate = 16000;

// A backend of the test's own: one recording, its outbox, and a log of what
// the host hears, the recorder's over() included.
struct ScriptedBackend {
  explicit ScriptedBackend(fs::path dir) : output_dir(std::move(dir)) {}

  RecordingRequest request() {
    RecordingRequest r;
    r.recording = 7;
    r.meeting = 3;
    r.app = "Zoom";
    r.output_dir = output_dir;
    r.sample_rate = kRate;
    r.emit = [this](const Event& event) {
      std::string entry(name(event.kind()));
      if (const auto* status = event.get_if<payload::CaptureStatus>())
        entry += status->capturing ? ":on" : ":off";
      if (const auto* ready = event.get_if<payload::RecordingReady>()) this->ready = *ready;
      log.push_back(entry);
    };
    r.over = [this](std::uint64_t recording) { log.push_back("over:" + std::to_string(recording)); };
    r.done = std::make_shared<RecordingDone>();
    return r;
  }

  Deliver deliver() {
    return [this](std::function<void()> item) { outbox.push_back(std::move(item)); };
  }

  // What the dispatch thread does: runs the items handed over, in order.
  void dispatch() {
    for (std::size_t i = 0; i < outbox.size(); ++i) outbox[i]();
    outbox.clear();
  }

  // `seconds` of a capture whose two channels are `left` and `right`, handed
  // over in blocks of 20 ms from second `from` on, as a server's fragments.
  static void feed(Session& session, Mixer::InputId input, Clock::time_point start, double from,
                   double seconds, std::int16_t left, std::int16_t right) {
    constexpr std::size_t kBlock = kRate / 50;
    std::vector<std::int16_t> stereo(2 * kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      stereo[2 * i] = left;
      stereo[2 * i + 1] = right;
    }
    const auto first = session.position_at(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(from)));
    const auto blocks = static_cast<std::size_t>(seconds * 50);
    for (std::size_t b = 0; b < blocks; ++b)
      session.push(input, first + static_cast<Mixer::Position>(b * kBlock), stereo, true);
  }

  fs::path output_dir;
  std::vector<std::function<void()>> outbox;
  std::vector<std::string> log;
  std::optional<payload::RecordingReady> ready;
};

// The share of samples in [from, to) seconds that equal `value`.
double share(const std::vector<std::int16_t>& samples, double from, double to, std::int16_t value) {
  const auto a = static_cast<std::size_t>(from * kRate);
  const auto b = std::min(samples.size(), static_cast<std::size_t>(to * kRate));
  if (b <= a) return 0;
  return static_cast<double>(std::count(samples.begin() + a, samples.begin() + b, value)) /
         static_cast<double>(b - a);
}

// Rounds of the loop at `at` until the session has started, or has failed:
// the files are made on the writer's thread, so a round may come before
// they exist.
bool tick_until_settled(Session& session, Clock::time_point at) {
  const auto limit = Clock::now() + 20s;
  for (;;) {
    session.tick(at);
    if (session.started() || session.failure()) return true;
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(Session, SoundGivesTheEventsInOrderAndThreeFilesOfTheMeanOfEachCapture) {
  testing::TempDir dir;
  ScriptedBackend backend(dir.path());
  const auto start = Clock::now();
  auto session = Session::open(backend.request(), start, backend.deliver());
  ASSERT_NE(session, nullptr);
  const auto microphone = session->add_input(Track::Microphone);
  const auto playback = session->add_input(Track::Playback);
  // The server's stereo made mono as the mean of the channels.
  ScriptedBackend::feed(*session, microphone, start, 0, 1.0, 1000, 3000);
  ScriptedBackend::feed(*session, playback, start, 0, 1.0, -4000, 0);
  ASSERT_TRUE(tick_until_settled(*session, start + 500ms));
  EXPECT_TRUE(session->started());
  session->end(std::nullopt, start + 1s);
  backend.dispatch();

  const std::vector<std::string> expected{"RecordingStarted", "CaptureStatus:on", "over:7",
                                          "CaptureStatus:off", "RecordingEnded",
                                          "RecordingReady"};
  EXPECT_EQ(backend.log, expected);
  ASSERT_TRUE(backend.ready);
  const auto self = testing::parse_wav(backend.ready->self_path);
  const auto others = testing::parse_wav(backend.ready->others_path);
  const auto mixed = testing::parse_wav(backend.ready->mixed_path);
  ASSERT_TRUE(self && others && mixed);
  // Each file covers the recording's wall time.
  for (const auto* wav : {&*self, &*others, &*mixed}) {
    EXPECT_EQ(wav->sample_rate, kRate);
    EXPECT_NEAR(static_cast<double>(wav->samples.size()), kRate, 2);
  }
  EXPECT_GT(share(self->samples, 0.05, 0.95, 2000), 0.99);
  EXPECT_GT(share(others->samples, 0.05, 0.95, -2000), 0.99);
  EXPECT_GT(share(mixed->samples, 0.05, 0.95, 0), 0.99);  // the two cancel
}

TEST(Session, NoSoundEndsWithRecordingEndedAloneAndLeavesNoFile) {
  testing::TempDir dir;
  ScriptedBackend backend(dir.path());
  const auto start = Clock::now();
  auto session = Session::open(backend.request(), start, backend.deliver());
  ASSERT_NE(session, nullptr);
  session->add_input(Track::Microphone);
  session->tick(start + 200ms);
  session->end(std::nullopt, start + 400ms);
  backend.dispatch();
  EXPECT_EQ(backend.log, (std::vector<std::string>{"over:7", "RecordingEnded"}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Session, AFailureBeforeSoundIsTheErrorAloneAndLeavesNoFile) {
  testing::TempDir dir;
  ScriptedBackend backend(dir.path());
  const auto start = Clock::now();
  auto session = Session::open(backend.request(), start, backend.deliver());
  ASSERT_NE(session, nullptr);
  // A capture refused before any sound came: the first failure is kept.
  session->fail("Access denied");
  session->fail("a later cause");
  session->tick(start + 100ms);
  EXPECT_FALSE(session->started());
  session->end(session->failure(), start + 100ms);
  backend.dispatch();
  EXPECT_EQ(backend.log, (std::vector<std::string>{"over:7", "Error"}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The files are made off the sound thread: an unusable directory fails the
// session at a round of the loop, which then ends it as a refusal, with
// nothing reported before and no file left, even with sound already in.
TEST(Session, AnUnusableDirectoryEndsWithOverThenTheErrorAlone) {
  testing::TempDir dir;
  ScriptedBackend backend(dir.path() / "missing");
  const auto start = Clock::now();
  auto session = Session::open(backend.request(), start, backend.deliver());
  ASSERT_NE(session, nullptr);
  const auto microphone = session->add_input(Track::Microphone);
  ScriptedBackend::feed(*session, microphone, start, 0, 0.2, 100, 100);
  ASSERT_TRUE(tick_until_settled(*session, start + 200ms));
  EXPECT_FALSE(session->started());
  ASSERT_TRUE(session->failure());
  EXPECT_NE(session->failure()->find("output directory does not exist"), std::string::npos)
      << *session->failure();
  session->end(session->failure(), start + 200ms);
  backend.dispatch();
  EXPECT_EQ(backend.log, (std::vector<std::string>{"over:7", "Error"}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Session, AFailedWriteIsReportedBeforeTheEndAndTheFilesStayValid) {
  testing::SmallTmpfs disk;
  QV_MOUNT_OR_SKIP(disk, "size=64k");
  ScriptedBackend backend(disk.path());
  const auto start = Clock::now();
  auto session = Session::open(backend.request(), start, backend.deliver());
  ASSERT_NE(session, nullptr);
  const auto microphone = session->add_input(Track::Microphone);
  // 3 s of three files at 16 kHz: far beyond 64 KiB.
  ScriptedBackend::feed(*session, microphone, start, 0, 3.0, 100, 300);
  session->tick(start + 3s);
  session->end(session->failure(), start + 3s);
  backend.dispatch();
  ASSERT_GE(backend.log.size(), 6u);
  const std::vector<std::string> head(backend.log.begin(), backend.log.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"RecordingStarted", "CaptureStatus:on", "over:7",
                                            "Error", "CaptureStatus:off", "RecordingEnded"}));
  // Whatever was written before the disk filled is a valid file.
  if (backend.ready) {
    const auto self = testing::parse_wav(backend.ready->self_path, 2 * kRate);
    ASSERT_TRUE(self);
    EXPECT_GT(share(self->samples, 0, static_cast<double>(self->samples.size()) / kRate, 200),
              0.99);
  }
}

TEST(Session, ACaptureMadeAgainAfterAMoveKeepsItsPlaceAndLeavesTheSwitchSilent) {
  testing::TempDir dir;
  ScriptedBackend backend(dir.path());
  const auto start = Clock::now();
  auto session = Session::open(backend.request(), start, backend.deliver());
  ASSERT_NE(session, nullptr);
  const auto before = session->add_input(Track::Playback);
  ScriptedBackend::feed(*session, before, start, 0, 0.5, -1000, -3000);
  session->tick(start + 400ms);
  // The stream moved to another sink: its capture there takes the old one's
  // place on the timeline, and its sound comes 0.2 s later.
  const auto after = session->replace_input(before, Track::Playback);
  session->reanchor(after);
  ScriptedBackend::feed(*session, after, start, 0.7, 0.5, 500, 1500);
  session->tick(start + 1100ms);
  session->end(std::nullopt, start + 1200ms);
  backend.dispatch();
  ASSERT_TRUE(backend.ready);
  const auto others = testing::parse_wav(backend.ready->others_path);
  ASSERT_TRUE(others);
  EXPECT_GT(share(others->samples, 0.02, 0.48, -2000), 0.99);
  EXPECT_GT(share(others->samples, 0.52, 0.68, 0), 0.99);
  EXPECT_GT(share(others->samples, 0.72, 1.18, 1000), 0.99);
  const auto self = testing::parse_wav(backend.ready->self_path);
  ASSERT_TRUE(self);
  EXPECT_EQ(share(self->samples, 0, 1.2, 0), 1.0);  // nothing but the app's playback
}

// A backend whose loop fails drops its session without end(): the writer
// still finishes the files, whole, with what was written, and ends.
TEST(Session, ASessionDroppedWithoutItsEndStillFinishesItsFiles) {
  testing::TempDir dir;
  ScriptedBackend backend(dir.path());
  // The drop comes a second into the recording, as the sound's timing says.
  const auto start = Clock::now() - 1s;
  auto session = Session::open(backend.request(), start, backend.deliver());
  ASSERT_NE(session, nullptr);
  const auto microphone = session->add_input(Track::Microphone);
  ScriptedBackend::feed(*session, microphone, start, 0, 1.0, 700, 900);
  ASSERT_TRUE(tick_until_settled(*session, start + 1s));
  const fs::path self_path = [&] {
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().string().ends_with("-self.wav")) return entry.path();
    return fs::path();
  }();
  ASSERT_FALSE(self_path.empty());
  session.reset();
  // The header's sizes are written last, by the writer's finish: until
  // then they count less than the file holds.
  const auto finished = [&] {
    const auto b = testing::read_bytes(self_path);
    return b.size() >= 44 + 2 * (kRate - 2) && testing::le32(b, 40) + 44 == b.size();
  };
  const auto limit = Clock::now() + 20s;
  while (!finished() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(finished()) << "the files were not finished";
  const auto self = testing::parse_wav(self_path);
  ASSERT_TRUE(self);
  EXPECT_GT(share(self->samples, 0.05, 0.95, 800), 0.99);
}

}  // namespace
}  // namespace quorvel::recording
