// The platform monitor: watches for meetings on a background thread and
// reports them to its callbacks.
//
// On Linux the polling thread runs the sound-server layer (monitor/pulse):
// it iterates that layer's event loop in place of its sleep, with waits of
// at most kPollInterval, and reports the meetings it finds to the callbacks,
// on that thread. Where libpulse cannot be loaded the thread only wakes every
// kPollInterval to see whether it is still meant to run; where no server
// runs it also tries to connect every two seconds, and reports nothing.
// Either way it checks the running flag every kPollInterval, first one
// interval after start.
//
// Ownership: a Monitor is always held by shared_ptr. The polling thread holds
// one reference for its whole life, so the monitor (and its callbacks, and
// whatever they hold) may be destroyed on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/error.h"
#include "recorder/event.h"
#include "recorder/sync.h"

namespace quorvel {

namespace pulse {
class PlatformLink;
}

enum class MonitorEventKind : std::uint8_t { Detected = 0, Updated = 1, Ended = 2, Speakers = 3 };

// One report about one meeting. Every report carries every field; each kind
// reads only some of them.
struct MonitorEvent {
  MonitorEventKind kind;
  std::string app;
  std::uint32_t pid = 0;
  std::optional<std::string> title;
  std::vector<std::string> speakers;
};

// A receiver of reports; callable from any thread. The callee owns the event.
using MonitorCallback = std::shared_ptr<const std::function<void(MonitorEvent)>>;

// What the recorder asks of a platform that records: the current meeting,
// as three WAV files in `output_dir` at `sample_rate`. The recording runs on
// the platform thread and reports there, through the two functions.
struct RecordingRequest {
  std::uint64_t generation = 0;  // the recorder's number for this recording
  std::string app;
  Path output_dir;
  std::uint32_t sample_rate = 0;
  // Delivers one event of the recording to the recorder's handlers.
  std::function<void(const Event&)> emit;
  // The recording `generation` is over: called before its last events, so
  // that the recorder has let go of it when its handlers hear of the end.
  std::function<void(std::uint64_t generation)> over;
};

// The two captures of a recording, each ended by one stop action.
enum class CapturePart : std::uint8_t { Microphone, Playback };

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  static constexpr std::chrono::nanoseconds kPollInterval = std::chrono::milliseconds(300);

  // A new monitor: not running, no callbacks.
  static std::shared_ptr<Monitor> create();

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

  // Clears `running`. Neither waits for nor wakes the thread: it ends at its
  // next check, within one kPollInterval.
  void stop() QV_EXCLUDES(mu_);

  bool running() const QV_EXCLUDES(mu_);
  std::size_t callback_count() const QV_EXCLUDES(mu_);

  // The way to this monitor's platform thread (fixed at creation; safe from
  // any thread).
  const std::shared_ptr<pulse::PlatformLink>& platform() const noexcept { return platform_; }

  // Hands a recording to the platform thread. Returns false, and does
  // nothing, when the platform cannot record (no libpulse, no server
  // connection, or the thread has ended). Never waits for the thread.
  bool record(RecordingRequest request);
  // Asks the platform thread to end one capture of recording `generation`;
  // when both have ended, the files are finished and the end reported. A
  // stale generation is ignored. Never waits for the thread.
  void stop_capture(std::uint64_t generation, CapturePart part);

 private:
  struct Token {};

 public:
  explicit Monitor(Token);

 private:
  // The body of a polling thread; `self` is the thread's own reference.
  static void poll(std::shared_ptr<Monitor> self);
  // Hands one report to every callback, each its own copy, without the lock.
  void report(MonitorEvent event) QV_EXCLUDES(mu_);

  // The monitor lock. Order: taken after the recorder's monitor mutex.
  mutable Mutex mu_;
  // Changed under mu_; the polling thread reads it without taking mu_, so a
  // fork() never copies mu_ held by that thread (it would stay held in the
  // child, where the thread does not exist).
  std::atomic<bool> running_{false};
  std::vector<MonitorCallback> callbacks_ QV_GUARDED_BY(mu_);
  const std::shared_ptr<pulse::PlatformLink> platform_;
};

// Internal observation for tests; not exported from any shared library.
namespace internal {
// Polling threads alive in this process right now.
int live_polling_threads() noexcept;
}  // namespace internal

}  // namespace quorvel
