// The session driven by hand, for what a backend cannot make happen on
// purpose. The whole sequence as a backend drives it (sound, files by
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

}  // namespace
}  // namespace quorvel::recording
