// The session driven by hand, for what a backend cannot make happen on
// purpose (a backend dropping its session without its end among them). The whole sequence as a backend drives it (sound, files by
// content, moves, refusals, a full disk) is tested through the backend
// interface with a scripted backend: tests/monitor/backend_test.cpp.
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

// The session's driver: one recording, its outbox, and a log of what
// the host hears, the recorder's over() included.
struct HandDriver {
  explicit HandDriver(fs::path dir) : output_dir(std::move(dir)) {}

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

  fs::path output_dir;
  std::vector<std::function<void()>> outbox;
  std::vector<std::string> log;
  std::optional<payload::RecordingReady> ready;
};

TEST(Session, AFailureBeforeSoundIsTheErrorAloneAndLeavesNoFile) {
  testing::TempDir dir;
  HandDriver backend(dir.path());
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

// A backend whose loop fails drops its session without end(): the writer
// still writes the timeline out, finishes the files, whole, with what came,
// and ends.
TEST(Session, ASessionDroppedWithoutItsEndStillFinishesItsFiles) {
  testing::TempDir dir;
  HandDriver backend(dir.path());
  // The drop comes a second into the recording, as the sound's timing says.
  const auto start = Clock::now() - 1s;
  auto session = Session::open(backend.request(), start, backend.deliver());
  ASSERT_NE(session, nullptr);
  const auto microphone = session->add_input(Track::Microphone);
  // A second of a capture whose channels are 700 and 900, in 20-ms blocks.
  constexpr std::size_t kBlock = kRate / 50;
  std::vector<std::int16_t> stereo(2 * kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    stereo[2 * i] = 700;
    stereo[2 * i + 1] = 900;
  }
  for (std::size_t b = 0; b < 50; ++b)
    session->push(microphone, static_cast<Mixer::Position>(b * kBlock), stereo, true);
  // The files are made on the writer's thread: rounds until they exist.
  const auto limit = Clock::now() + 20s;
  while (!session->started() && !session->failure() && Clock::now() < limit) {
    session->tick(start + 1s);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(session->started());
  fs::path self_path;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().string().ends_with("-self.wav")) self_path = entry.path();
  ASSERT_FALSE(self_path.empty());
  session.reset();
  // The header's sizes are written last, by the writer's finish: until
  // then they count less than the file holds.
  const auto finished = [&] {
    const auto b = testing::read_bytes(self_path);
    return b.size() >= 44 + 2 * (kRate - 2) && testing::le32(b, 40) + 44 == b.size();
  };
  while (!finished() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(finished()) << "the files were not finished";
  const auto self = testing::parse_wav(self_path);
  ASSERT_TRUE(self);
  const auto steady = std::count(self->samples.begin() + kRate / 20,
                                 self->samples.begin() + kRate * 19 / 20, std::int16_t{800});
  EXPECT_GT(static_cast<double>(steady) / (kRate * 0.9), 0.99);
}

}  // namespace
}  // namespace quorvel::recording
