// The platform monitor: watches for meetings on a background thread and
// reports them to its callbacks.
//
// The polling thread runs the platform's loop (platform.h; on Linux the
// sound-server layer, monitor/pulse) in place of its sleep, with waits of at
// most kPollInterval, and reports the meetings it finds to the callbacks, on
// that thread. Where the platform cannot run (libpulse cannot be loaded) the
// thread only wakes every kPollInterval to see whether it is still meant to
// run. Either way it checks the running flag every kPollInterval, first one
// interval after start.
//
// Reports stop with stop(): a report is handed to the callbacks only while
// the monitor runs, and stop() waits for one already being handed over on
// another thread (not for one on its own thread: stop() from a callback).
// A fault that ends the polling thread is reported once, as a Failed report
// naming it, and the monitor counts as stopped.
//
// Ownership: a Monitor is always held by shared_ptr. The polling thread holds
// one reference for its whole life, so the monitor (and its callbacks, and
// whatever they hold) may be destroyed on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/platform.h"
#include "recorder/error.h"
#include "recorder/event.h"
#include "recorder/sync.h"

namespace quorvel {

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  static constexpr std::chrono::nanoseconds kPollInterval = std::chrono::milliseconds(300);

  // A new monitor: not running, no callbacks; on this build's platform, or
  // on `platform`.
  static std::shared_ptr<Monitor> create();
  static std::shared_ptr<Monitor> create(std::shared_ptr<PlatformBackend> platform);

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor();

  // Appends a callback; accepted in every state.
  void on(MonitorCallback callback) QV_EXCLUDES(mu_);

  // Sets `running` and spawns one detached polling thread, or returns
  // AlreadyStarted if the monitor is running. Throws std::system_error if the
  // thread cannot be created (an internal fault, not a RecorderError); the
  // monitor is then left not running.
  Status start() QV_EXCLUDES(mu_);

  // Clears `running`, then waits until no report is being handed to the
  // callbacks on another thread; no report starts after it returns. Does not
  // wait for the thread: it ends at its next check, within one
  // kPollInterval, after finishing what its platform still runs.
  void stop() QV_EXCLUDES(mu_);

  bool running() const QV_EXCLUDES(mu_);
  std::size_t callback_count() const QV_EXCLUDES(mu_);

  // The way to this monitor's platform thread (fixed at creation; safe from
  // any thread).
  const std::shared_ptr<PlatformBackend>& platform() const noexcept { return platform_; }

  // Hands a recording to the platform thread. Returns false, and does
  // nothing, when the platform cannot record (no libpulse, no server
  // connection, or the thread has ended). Never waits for the thread.
  bool record(RecordingRequest request);
  // Asks the platform thread to finish recording `generation`: its files
  // finished and its end reported there. A stale generation is ignored.
  // Never waits for the thread.
  void finish_recording(std::uint64_t generation);
  // Whether the calling thread is this monitor's platform thread.
  bool on_platform_thread() const noexcept { return platform_->on_loop_thread(); }

 private:
  struct Token {};

 public:
  explicit Monitor(Token, std::shared_ptr<PlatformBackend> platform);

 private:
  // The body of a polling thread; `self` is the thread's own reference.
  static void poll(std::shared_ptr<Monitor> self);
  // Hands one report to every callback, each its own copy, without the lock,
  // while the monitor runs.
  void report(MonitorEvent event) QV_EXCLUDES(mu_);
  // The polling thread ended on `fault`: reports it and stops.
  void failed(std::exception_ptr fault) QV_EXCLUDES(mu_);

  // The monitor lock. Order: taken after the recorder's monitor mutex.
  mutable Mutex mu_;
  // Changed under mu_; the polling thread reads it without taking mu_, so a
  // fork() never copies mu_ held by that thread (it would stay held in the
  // child, where the thread does not exist).
  std::atomic<bool> running_{false};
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
// Polling threads alive in this process right now.
int live_polling_threads() noexcept;
}  // namespace internal

}  // namespace quorvel
