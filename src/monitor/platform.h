// What a monitor needs from the platform layer that finds meetings and
// records them, so that the monitor knows no platform's types and another
// platform can sit beside the first.
//
// A platform comes in two halves:
//  - PlatformBackend, owned by the monitor and reachable from any thread: it
//    hands commands to the loop and answers whether it can;
//  - PlatformLoop, made by the backend on the monitor's sound thread and run
//    there. Commands and the capture of sound happen on that thread; what
//    the host hears of it does not.
// The backends of a build sit in a table (platform.cpp), each behind its
// build option; a monitor takes the first whose factory gives one, and a
// build with none has the silent platform: it detects nothing, and refuses
// every recording with kUnsupportedRecording.
//
// What a backend does for itself, and what it takes from the neutral core:
//  - it finds the platform's streams (appearing, moving, ending, with their
//    owners' properties) and feeds them to a meeting::Detector
//    (meeting/detector.h), whose judgement of an app and of a meeting is the
//    one every backend shares (meeting/app_table.h, docs/identity.md);
//  - it opens a capture of the meeting app's microphone and of each of its
//    playback streams, and hands each capture's frames, with where on the
//    recording's clock the first was captured, to a recording::Session
//    (recording/session.h: Session::push, Session::gap), which places them,
//    writes the files and reports the recording's events in their order.
//
// The general flow:
//  1. Monitor::start makes the backend (make_platform_backend) and starts the
//     sound thread, which calls attach(); null ends nothing: the thread then
//     only waits for the monitor's stop.
//  2. The sound thread calls run_until() over and over, until the monitor's
//     stop; wake() ends the current call soon.
//  3. Reports. Within run_until, the backend reports through `report`, in
//     this order for each meeting: Detected once, any Updated, Ended once;
//     at most one meeting is current (Detected and not yet Ended). Every
//     report of one meeting carries the same MonitorEvent::meeting, never 0
//     and never that of an earlier meeting of the same backend. Detected
//     carries `initial` when the meeting was already in progress when the
//     backend connected (found by its first look, see settled()). A lost
//     connection to the platform ends the current meeting (Ended).
//  4. Recordings. record(request) is called on a host's thread while a
//     meeting is current; the loop then, on the sound thread:
//      - refuses it when meeting `request.meeting` is no longer the current
//        one: request.over(request.recording), nothing else;
//      - or when it cannot start (an unusable output directory, a sample
//        rate the platform refuses, a capture refused at once):
//        request.over(), then one Error event;
//      - or records, until finish(request.recording), the meeting's end, a
//        failure or shut_down(). What the host hears, through `deliver`,
//        in this order: RecordingStarted and CaptureStatus{Audio, true}
//        once some capture has delivered sound; at the end request.over()
//        (before the last events, so that the recorder has let go of the
//        recording when its handlers hear of the end), then an Error if it
//        failed, CaptureStatus{Audio, false}, RecordingEnded, and
//        RecordingReady with the three files' paths once they are
//        complete, synced and closed. The paths are where the files are
//        found at that moment (locate(): a directory renamed meanwhile is
//        followed; files not found give an Error and no RecordingReady).
//      - A recording that ends before any sound came leaves no files: it
//        reports request.over() and RecordingEnded alone (ended normally),
//        or the Error alone (failed).
//     In every case request.done is set after the last of these is
//     delivered (or once the refusal is). recording::Session keeps this
//     order for the backend; a backend that does not use it must keep it
//     itself.
//  5. shut_down() on the sound thread before it ends: later commands are
//     refused, queued ones run, a recording still running is finished.
// What a backend may assume: one monitor per backend object, one recording
// at a time (a second record() only after the first's over()), finish() of
// a recording number it has not seen or has ended is stale and changes
// nothing; `report` and `deliver` never wait and may be called from the
// sound thread only; the monitor outlives the loop.
//
// Threads of one started monitor, and what each runs:
//  - the sound thread (Monitor::poll): the backend's loop (on Linux one
//    pa_mainloop: the connection, the detector, the captures, the mixer) and
//    the commands posted to it. It never calls a host handler, never takes
//    the interpreter lock or a recorder lock, and never does X11, D-Bus,
//    file writes or fsync: everything the host is to hear goes into the
//    monitor's outbox (Deliver) in order, reports and recording events
//    alike, and the sound thread goes on at once.
//  - the dispatch thread (Monitor::dispatch): takes the outbox's items in
//    order and runs them: reports to the monitor's callbacks (the recorder's
//    handlers, so a Python handler takes the interpreter lock here), a
//    recording's events, and the setting of its RecordingDone after its last
//    event. It ends once the sound thread has shut down and the outbox is
//    empty. A host that stalls in a handler, or holds the interpreter lock,
//    delays only delivery; the sound goes on being captured.
//  - the writer thread of each recording (recording/session.cpp): appends the
//    mixer's blocks to the files, syncs them every second and finishes them
//    at the end; a slow disk costs buffered memory (bounded; beyond it an
//    Error and silence in the files where the lost sound was), not capture.
//  - the title thread (meeting/window_titles.h), started with the first
//    meeting: X11 window names. Nothing waits for it (but for at most 100 ms
//    at the sound thread's shutdown); it hands each title to the sound
//    thread as a command. A mute or frozen display costs titles only.
//  - the people thread (atspi/people.h), started with the first meeting:
//    the meeting app's captions and frame names on the accessibility bus,
//    each D-Bus call bounded (1 s). Like the title thread, nothing waits
//    for it, and it hands speakers and titles to the sound thread as
//    commands. An app that hangs on the bus costs its speakers and title.
// Queues and their owners:
//  - a backend's command queue (on Linux pulse::Backend's): any thread
//    posts, the sound thread takes; lock: the link's mutex, a leaf.
//  - the outbox (Outbox, monitor.h): the sound thread posts (a recording's
//    writer never does: its end is posted by the sound thread as an item
//    that waits for the writer), the dispatch thread takes; lock: the
//    outbox's mutex, a leaf, never held while an item runs.
//  - a recording's block queue: the sound thread posts, its writer thread
//    takes; lock: the writer's mutex, a leaf, never held during I/O.
// Lock order: a host's own locks (the interpreter's) and the recorder's come
// before any of these leaves, and the sound thread takes only leaves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event.h"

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

// The sound thread's way to the dispatch thread: `item` runs there, after
// every item handed over before it. Never waits.
using Deliver = std::function<void(std::function<void()> item)>;

class RecordingDone;

// What the recorder asks of a platform that records: meeting `meeting`, as
// three WAV files in `output_dir` at `sample_rate`. The recording runs on
// the sound thread; the two functions are called on the dispatch thread (the
// platform hands them over through its Deliver), in the order it calls for.
struct RecordingRequest {
  // The recorder's number for this recording (never compared with a
  // meeting's number: the two count different things).
  std::uint64_t recording = 0;
  std::uint64_t meeting = 0;     // MonitorEvent::meeting of the meeting to record
  std::string app;
  Path output_dir;
  std::uint32_t sample_rate = 0;
  // Delivers one event of the recording to the recorder's handlers.
  std::function<void(const Event&)> emit;
  // The recording `recording` is over: called before its last events, so
  // that the recorder has let go of it when its handlers hear of the end.
  std::function<void(std::uint64_t recording)> over;
  // Set after the last event is delivered, or once a refusal is.
  std::shared_ptr<RecordingDone> done;
};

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
  // Runs the platform until `deadline`, or until the backend's wake() is
  // called (the monitor's stop), reporting as it goes. Waits for events,
  // not for a poll interval.
  virtual void run_until(PlatformClock::time_point deadline) = 0;
  // Ends the platform's work before its thread ends: later commands are
  // refused, queued ones run, a recording still running is finished.
  virtual void shut_down() = 0;
};

class PlatformBackend {
 public:
  using Reporter = std::function<void(MonitorEvent)>;

  virtual ~PlatformBackend() = default;

  // On the sound thread: the loop to run there, or null when the platform
  // cannot run (its library is missing) or another thread already runs this
  // backend's loop; that thread then only waits for its stop. `report` and
  // `deliver` never wait: what they are given runs on the dispatch thread.
  virtual std::unique_ptr<PlatformLoop> attach(Reporter report, Deliver deliver) = 0;

  // Any thread: ends the loop's current run_until() soon (the monitor's stop
  // asks it to look at its running flag). Never waits.
  virtual void wake() noexcept {}

  // Hands a recording of meeting `request.meeting` to the loop; false, and
  // nothing done, when the loop cannot take it (not connected, or gone).
  // The loop refuses it there, with request.over(), when that meeting is
  // over by the time it runs. Never waits for the loop.
  virtual bool record(RecordingRequest request) = 0;
  // Asks the loop to finish recording `recording` (a stale one changes
  // nothing). Never waits; RecordingRequest::done tells when it is over.
  virtual void finish(std::uint64_t recording) = 0;

  // Whether the calling thread runs this backend's loop (its sound thread).
  virtual bool on_loop_thread() const noexcept = 0;
  // Whether the loop has connected and had its first look at what runs
  // already; until then the absence of a meeting means nothing yet.
  virtual bool settled() const noexcept = 0;
  // Why record() refuses when it does: the Error text for the host.
  virtual std::string_view refusal() const noexcept = 0;
};

// The first platform of the table that gives a backend (never null: the
// table ends with one that always does).
std::shared_ptr<PlatformBackend> make_platform_backend();

}  // namespace quorvel
