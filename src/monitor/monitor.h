// The platform monitor: watches for meetings on a background thread and
// reports them to its callbacks from another.
//
// start() adds two threads (platform.h describes them in full):
//  - the sound thread runs the platform's loop (platform.h; on Linux the
//    sound-server layer, monitor/pulse). It waits for events, not for a
//    poll interval: stop() rings it. It never calls a callback: its reports
//    and a recording's events go into the outbox, in order;
//  - the dispatch thread takes the outbox's items in order and runs them:
//    reports to the callbacks, recording events to the recorder's handlers.
// Where the platform cannot run (libpulse cannot be loaded) the sound thread
// only waits for stop().
//
// Reports stop with stop(): a report is handed to the callbacks only while
// the monitor runs, and stop() waits for one already being handed over on
// another thread (not for one on its own thread: stop() from a callback;
// and for at most kFenceWait when called on any monitor's dispatch thread,
// so that two monitors stopping each other from their callbacks cannot wait
// for each other forever). A fault that ends the sound thread is reported
// once, as a Failed report naming it, and the monitor counts as stopped.
//
// Ownership: a Monitor is always held by shared_ptr. Each of its threads
// holds one reference for its whole life, so the monitor (and its
// callbacks, and whatever they hold) may be destroyed on either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "base/sync.h"
#include "monitor/platform.h"

namespace quorvel {

// The outbox of one started monitor: the sound thread puts items in, the
// dispatch thread takes them out and runs them, in order. Lock: mu_, a leaf,
// a plain std::mutex held only to add or take an item, never while one
// runs, so that the sound thread never waits for a host.
class Outbox {
 public:
  using Item = std::function<void()>;

  // Any thread (the sound thread). Never waits for an item to run.
  void put(Item item);
  // No more items will come (the sound thread has shut down).
  void close();
  // The dispatch thread: the next item, waiting for one; null once the
  // outbox is closed and empty.
  Item take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  // The bound on how long the threads take to end after stop(): the sound
  // thread is woken at once and ends after finishing what its platform
  // still runs, the dispatch thread once it has delivered that.
  static constexpr std::chrono::nanoseconds kPollInterval = std::chrono::milliseconds(300);
  // The longest round of the platform's loop between two looks at the
  // running flag; stop() wakes it at once.
  static constexpr std::chrono::nanoseconds kLongestRound = std::chrono::seconds(60);
  // The longest stop() on a dispatch thread waits for a report in progress
  // on another: the cycle of two monitors stopping each other is broken
  // there.
  static constexpr std::chrono::seconds kFenceWait{5};

  // A new monitor: not running, no callbacks; on this build's platform, or
  // on `platform`.
  static std::shared_ptr<Monitor> create();
  static std::shared_ptr<Monitor> create(std::shared_ptr<PlatformBackend> platform);

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor();

  // Appends a callback; accepted in every state.
  void on(MonitorCallback callback) QV_EXCLUDES(mu_);

  // Sets `running` and spawns the two detached threads (sound, dispatch),
  // or returns AlreadyStarted if the monitor is running. Throws
  // std::system_error if a thread cannot be created (an internal fault, not
  // a RecorderError); the monitor is then left not running.
  Status start() QV_EXCLUDES(mu_);

  // Clears `running` and wakes the sound thread, then waits until no report
  // is being handed to the callbacks on another thread (for at most
  // kFenceWait on a dispatch thread); no report starts after it returns.
  // Does not wait for the threads: the sound thread ends at once, after
  // finishing what its platform still runs, and the dispatch thread once it
  // has delivered what the sound thread handed over.
  void stop() QV_EXCLUDES(mu_);

  bool running() const QV_EXCLUDES(mu_);
  std::size_t callback_count() const QV_EXCLUDES(mu_);

  // The way to this monitor's sound thread (fixed at creation; safe from
  // any thread).
  const std::shared_ptr<PlatformBackend>& platform() const noexcept { return platform_; }

  // Hands a recording to the sound thread. Returns false, and does nothing,
  // when the platform cannot record (no libpulse, no server connection, or
  // the thread has ended). Never waits for the thread.
  bool record(RecordingRequest request);
  // Asks the sound thread to finish recording `recording`: its files
  // finished and its end events delivered on the dispatch thread. A stale
  // recording is ignored. Never waits for the thread.
  void finish_recording(std::uint64_t recording);
  // Whether the calling thread is this monitor's dispatch thread, the one
  // that delivers its reports and its recordings' events.
  bool on_dispatch_thread() const noexcept;
  // Whether the calling thread is any monitor's dispatch thread.
  static bool on_any_dispatch_thread() noexcept;

 private:
  struct Token {};

 public:
  explicit Monitor(Token, std::shared_ptr<PlatformBackend> platform);

 private:
  // The body of a sound thread; `self` is the thread's own reference.
  static void poll(std::shared_ptr<Monitor> self, std::shared_ptr<Outbox> outbox);
  // The body of a dispatch thread: runs the outbox's items until it closes.
  static void dispatch(std::shared_ptr<Monitor> self, std::shared_ptr<Outbox> outbox);
  // Hands one report to every callback, each its own copy, without the lock,
  // while the monitor runs.
  void report(MonitorEvent event) QV_EXCLUDES(mu_);
  // The sound thread ended on `fault`: the report of it, for the dispatch
  // thread, which then stops the monitor.
  void failed(std::exception_ptr fault, Outbox& outbox) QV_EXCLUDES(mu_);

  // The monitor lock. Order: taken after the recorder's monitor mutex.
  mutable Mutex mu_;
  // Changed under mu_; the sound thread reads it without taking mu_, so a
  // fork() never copies mu_ held by that thread (it would stay held in the
  // child, where the thread does not exist).
  std::atomic<bool> running_{false};
  // Where no platform runs, the sound thread waits here for stop(). Lock:
  // idle_mu_, a leaf.
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  std::vector<MonitorCallback> callbacks_ QV_GUARDED_BY(mu_);
  // The threads handing a report over right now (one entry per report in
  // progress), for stop() to wait on. Lock: flight_mu_, a leaf, a plain
  // std::mutex (stop() waits on it with its BlockingHook run by hand, never
  // holding a recorder lock). Order: never held with mu_.
  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  std::vector<std::thread::id> reporting_;  // guarded by flight_mu_
  const std::shared_ptr<PlatformBackend> platform_;
};

// Internal observation for tests; not exported from any shared library.
namespace internal {
// Started monitors whose threads (sound and dispatch, counted as one) are
// alive in this process right now.
int live_polling_threads() noexcept;
}  // namespace internal

}  // namespace quorvel
