// Events that move between real libpulse loops, and connections made on the
// connector's thread, without a sound server: what a capture's connection
// rests on when it is made off the sound thread and handed over.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/pulse/connector.h"
#include "monitor/pulse/movable_events.h"
#include "recording/recording_support.h"

namespace quorvel::pulse {
namespace {

using std::chrono::milliseconds;

class Loops : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = api();
    if (api_ == nullptr) GTEST_SKIP() << "libpulse.so.0 is not loadable here";
    a_ = {api_->mainloop_new(), MainloopFree{api_}};
    b_ = {api_->mainloop_new(), MainloopFree{api_}};
    ASSERT_TRUE(a_ && b_);
    ASSERT_EQ(::pipe(pipe_), 0);
  }
  void TearDown() override {
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }

  pa_mainloop_api* a() { return api_->mainloop_get_api(a_.get()); }
  pa_mainloop_api* b() { return api_->mainloop_get_api(b_.get()); }
  // One round of `loop`, waiting at most `ms`.
  void round(pa_mainloop* loop, int ms) {
    ASSERT_GE(api_->mainloop_prepare(loop, ms * 1000), 0);
    ASSERT_GE(api_->mainloop_poll(loop), 0);
    ASSERT_GE(api_->mainloop_dispatch(loop), 0);
  }

  const Api* api_ = nullptr;
  std::unique_ptr<pa_mainloop, MainloopFree> a_{nullptr, MainloopFree{nullptr}};
  std::unique_ptr<pa_mainloop, MainloopFree> b_{nullptr, MainloopFree{nullptr}};
  int pipe_[2] = {-1, -1};
};

// What the events' callbacks saw.
struct Seen {
  int calls = 0;
  int destroyed = 0;
  pa_mainloop_api* api = nullptr;
  void* event = nullptr;
  bool free_in_callback = false;
};

void on_io(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t, void* seen) {
  auto& s = *static_cast<Seen*>(seen);
  ++s.calls;
  s.api = api;
  s.event = e;
  char byte;
  ASSERT_EQ(::read(fd, &byte, 1), 1);
  if (s.free_in_callback) api->io_free(e);
}
void on_io_destroy(pa_mainloop_api*, pa_io_event*, void* seen) {
  ++static_cast<Seen*>(seen)->destroyed;
}
void on_time(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* seen) {
  auto& s = *static_cast<Seen*>(seen);
  ++s.calls;
  s.api = api;
  s.event = e;
}
void on_defer(pa_mainloop_api* api, pa_defer_event* e, void* seen) {
  auto& s = *static_cast<Seen*>(seen);
  ++s.calls;
  s.api = api;
  s.event = e;
  api->defer_enable(e, 0);  // once per enabling
}

TEST_F(Loops, AnIoEventFiresOnlyOnTheLoopItLivesOnWithItsFlagsKept) {
  MovableEvents* events = MovableEvents::make(a());
  ASSERT_NE(events, nullptr);
  Seen seen;
  pa_mainloop_api* api = events->api();
  pa_io_event* e = api->io_new(api, pipe_[0], PA_IO_EVENT_INPUT, &on_io, &seen);
  api->io_set_destroy(e, &on_io_destroy);
  ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
  round(b_.get(), 0);
  EXPECT_EQ(seen.calls, 0) << "fired on a loop it does not live on";
  round(a_.get(), 1000);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.api, api) << "the callback is handed the movable interface";
  EXPECT_EQ(seen.event, e) << "and the stand-in, not the real event";

  events->move_to(nullptr);
  ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
  round(a_.get(), 0);
  round(b_.get(), 0);
  EXPECT_EQ(seen.calls, 1) << "an event on no loop fires nowhere";
  events->move_to(b());
  round(a_.get(), 0);
  EXPECT_EQ(seen.calls, 1);
  round(b_.get(), 1000);
  EXPECT_EQ(seen.calls, 2) << "what came while on no loop is heard on the new one";

  api->io_enable(e, PA_IO_EVENT_NULL);
  events->move_to(a());
  ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
  round(a_.get(), 0);
  EXPECT_EQ(seen.calls, 2) << "a disabled event stays disabled through a move";

  // Freed in its own callback, with the interface released before: the
  // interface goes with its last event, after the destroy callback.
  api->io_enable(e, PA_IO_EVENT_INPUT);
  seen.free_in_callback = true;
  events->release();
  round(a_.get(), 1000);
  EXPECT_EQ(seen.calls, 3);
  EXPECT_EQ(seen.destroyed, 1);
}

TEST_F(Loops, ATimeEventKeepsItsDeadlineAcrossMovesAndFiresOnce) {
  MovableEvents* events = MovableEvents::make(a());
  ASSERT_NE(events, nullptr);
  Seen seen;
  pa_mainloop_api* api = events->api();
  timeval when{};
  ::gettimeofday(&when, nullptr);
  when.tv_usec += 50'000;
  if (when.tv_usec >= 1'000'000) {
    when.tv_usec -= 1'000'000;
    ++when.tv_sec;
  }
  pa_time_event* e = api->time_new(api, &when, &on_time, &seen);
  events->move_to(nullptr);
  events->move_to(b());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen.calls == 0 && std::chrono::steady_clock::now() < deadline) round(b_.get(), 100);
  EXPECT_EQ(seen.calls, 1) << "the deadline was lost in the moves";
  EXPECT_EQ(seen.event, e);
  // A loop disarms a time event as it fires it: moved after, it is not armed
  // again.
  events->move_to(a());
  round(a_.get(), 100);
  EXPECT_EQ(seen.calls, 1);
  api->time_restart(e, &when);  // in the past: due at once
  round(a_.get(), 1000);
  EXPECT_EQ(seen.calls, 2);
  api->time_free(e);
  EXPECT_EQ(events->events(), 0U);
  events->release();
}

TEST_F(Loops, ADeferEventKeepsWhetherItIsEnabled) {
  MovableEvents* events = MovableEvents::make(nullptr);
  ASSERT_NE(events, nullptr);
  Seen seen;
  pa_mainloop_api* api = events->api();
  pa_defer_event* e = api->defer_new(api, &on_defer, &seen);
  events->move_to(a());
  round(a_.get(), 0);
  EXPECT_EQ(seen.calls, 1) << "a new deferred event is enabled, as a real loop's is";
  events->move_to(b());
  round(b_.get(), 0);
  EXPECT_EQ(seen.calls, 1) << "disabled in its callback, and so after the move";
  api->defer_enable(e, 1);
  round(b_.get(), 0);
  EXPECT_EQ(seen.calls, 2);
  events->release();
  EXPECT_EQ(events->events(), 1U) << "the interface lives while an event does";
  api->defer_free(e);  // the interface goes with it (ASan checks)
}

// --- the connector, with no server ---------------------------------------------------

struct Rings {
  std::atomic<int> count{0};
  std::function<void()> fn() {
    return [this] { count.fetch_add(1); };
  }
};

// Takes from `connector` until something came, for at most 5 s.
std::vector<Connector::Done> wait_for_done(Connector& connector, pa_mainloop_api* loop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto done = connector.take(loop);
    if (!done.empty() || std::chrono::steady_clock::now() > deadline) return done;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

TEST_F(Loops, AConnectionRefusedComesBackFailedAndRings) {
  recording::testing::TempDir dir;
  Rings rings;
  Connector connector(*api_, rings.fn());
  const Connector::Ticket first = connector.connect("unix:" + (dir.path() / "absent").string());
  const Connector::Ticket second = connector.connect("unix:" + (dir.path() / "also").string());
  ASSERT_NE(first, 0U);
  EXPECT_NE(second, first);
  std::vector<Connector::Done> done;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done.size() < 2 && std::chrono::steady_clock::now() < deadline)
    for (auto& each : wait_for_done(connector, a())) done.push_back(std::move(each));
  ASSERT_EQ(done.size(), 2U);
  for (const auto& each : done) {
    EXPECT_TRUE(each.ticket == first || each.ticket == second);
    EXPECT_EQ(each.link, nullptr);
    EXPECT_FALSE(each.error.empty());
  }
  EXPECT_GE(rings.count.load(), 1);
}

TEST_F(Loops, AConnectionThatNeverAnswersIsLeftToTheThread) {
  // A socket that accepts and never answers: the setup waits (libpulse's
  // own timeout is far longer than the test), a cancel or the owner's end
  // leaves it to the connector's thread, and nobody waits for it.
  recording::testing::TempDir dir;
  const std::string path = (dir.path() / "mute").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  Rings rings;
  {
    Connector connector(*api_, rings.fn());
    const Connector::Ticket cancelled = connector.connect("unix:" + path);
    ASSERT_NE(connector.connect("unix:" + path), 0U);
    connector.cancel(cancelled);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(connector.take(a()).empty()) << "a connection that never answers came back";
    // The end: the thread closes what it still has.
  }
  ::close(listener);
  EXPECT_EQ(rings.count.load(), 0);
}

}  // namespace
}  // namespace quorvel::pulse
