// What a monitor needs from the platform layer that finds meetings and
// records them, so that the monitor knows no platform's types and another
// platform can sit beside the first.
//
// A platform comes in two halves:
//  - PlatformBackend, owned by the monitor and reachable from any thread: it
//    hands commands to the loop and answers whether it can;
//  - PlatformLoop, made by the backend on the monitor's polling thread and
//    run there in place of the thread's sleep. Reports, commands and a
//    recording's events all happen on that thread.
// The backends of a build sit in a table (platform.cpp); a monitor takes the
// first whose factory gives one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/error.h"
#include "recorder/event.h"

namespace quorvel {

using PlatformClock = std::chrono::steady_clock;

// What record() answers where no platform can record (no sound server, no
// libpulse).
inline constexpr std::string_view kUnsupportedRecording =
    "system audio tap not yet implemented on this platform";

enum class MonitorEventKind : std::uint8_t {
  Detected = 0,
  Updated = 1,
  Ended = 2,
  Speakers = 3,
  Failed = 4,  // the polling thread ended on a fault: `message`
};

// One report about one meeting. Every report carries every field; each kind
// reads only some of them.
struct MonitorEvent {
  MonitorEventKind kind;
  std::string app;
  std::uint32_t pid = 0;
  std::optional<std::string> title;
  std::vector<std::string> speakers;
  // The platform's number for the meeting (never 0 for a real one): a
  // recording request names it, so that one landing after the meeting's end
  // is refused.
  std::uint64_t meeting = 0;
  // Detected: the meeting was already in progress when the platform
  // connected (found by its first look at the server).
  bool initial = false;
  std::string message = {};
};

// A receiver of reports; callable from any thread. The callee owns the event.
using MonitorCallback = std::shared_ptr<const std::function<void(MonitorEvent)>>;

class RecordingDone;

// What the recorder asks of a platform that records: meeting `meeting`, as
// three WAV files in `output_dir` at `sample_rate`. The recording runs on
// the platform thread and reports there, through the two functions.
struct RecordingRequest {
  std::uint64_t generation = 0;  // the recorder's number for this recording
  std::uint64_t meeting = 0;     // MonitorEvent::meeting of the meeting to record
  std::string app;
  Path output_dir;
  std::uint32_t sample_rate = 0;
  // Delivers one event of the recording to the recorder's handlers.
  std::function<void(const Event&)> emit;
  // The recording `generation` is over: called before its last events, so
  // that the recorder has let go of it when its handlers hear of the end.
  std::function<void(std::uint64_t generation)> over;
  // Set by the platform after the last event, or when it refused the request.
  std::shared_ptr<RecordingDone> done;
};

// The two captures of a recording.
enum class CapturePart : std::uint8_t { Microphone, Playback };

// Set once a recording is over: its files finished, synced and closed, and
// its end events delivered (or it never started). Lock: mu_, a leaf, a plain
// std::mutex so that no BlockingHook runs while it is held.
class RecordingDone {
 public:
  void set() noexcept;
  bool is_set() const noexcept;
  // Waits until set or until `deadline`; true when set. The caller brackets
  // it with its thread's BlockingHook (see sync.h: block_with_hook).
  bool wait_until(PlatformClock::time_point deadline) noexcept;

 private:
  mutable std::mutex mu_;
  std::condition_variable set_cv_;
  bool set_ = false;  // guarded by mu_
};

class PlatformLoop {
 public:
  virtual ~PlatformLoop() = default;
  // Runs the platform until `deadline`, reporting as it goes; waits stay
  // bounded so that the monitor sees its running flag in time.
  virtual void run_until(PlatformClock::time_point deadline) = 0;
  // Ends the platform's work before its thread ends: later commands are
  // refused, queued ones run, a recording still running is finished.
  virtual void shut_down() = 0;
};

class PlatformBackend {
 public:
  using Reporter = std::function<void(MonitorEvent)>;

  virtual ~PlatformBackend() = default;

  // On the polling thread: the loop to run there, or null when the platform
  // cannot run (its library is missing) or another thread already runs this
  // backend's loop; that thread then only polls.
  virtual std::unique_ptr<PlatformLoop> attach(Reporter report) = 0;

  // Hands a recording of meeting `request.meeting` to the loop; false, and
  // nothing done, when the loop cannot take it (not connected, or gone).
  // The loop refuses it there, with request.over(), when that meeting is
  // over by the time it runs. Never waits for the loop.
  virtual bool record(RecordingRequest request) = 0;
  // Asks the loop to finish recording `generation` (a stale one changes
  // nothing). Never waits; RecordingRequest::done tells when it is over.
  virtual void finish(std::uint64_t generation) = 0;

  // Whether the calling thread runs this backend's loop.
  virtual bool on_loop_thread() const noexcept = 0;
  // Whether the loop has connected and had its first look at what runs
  // already; until then the absence of a meeting means nothing yet.
  virtual bool settled() const noexcept = 0;
  // Why record() refuses when it does: the Error text for the host.
  virtual std::string_view refusal() const noexcept = 0;
};

struct PlatformEntry {
  const char* name;
  std::shared_ptr<PlatformBackend> (*make)();
};

// This build's platforms, in order of preference.
std::span<const PlatformEntry> platform_table() noexcept;

// The first platform of the table that gives a backend (never null: the
// table ends with one that always does).
std::shared_ptr<PlatformBackend> make_platform_backend();

}  // namespace quorvel
