// The Recorder: the one object behind both faces.
//
// A recorder holds its settings, its event handlers, its meeting and
// recording state and, while monitoring, its Monitor. Each face object (a C
// handle, a Python Listener) owns one shared reference to a recorder of its
// own. While monitoring, the monitor's callback holds one more reference, so
// recorder -> monitor -> callback -> recorder is a ring that only stop()
// breaks; after the monitor's threads end, the recorder may be destroyed on
// either of them.
//
// Locks, all of them leaves except where noted; no two are held at once
// except monitor_mu_ -> state_mu_ (start), monitor_mu_ -> Monitor's own lock,
// and state_mu_ -> the platform link's lock (record() hands a recording over
// under state_mu_). An ActiveRecording's stop action never runs under a
// recorder lock: it may need a face's own lock (the interpreter's).
// record() copies the monitor reference under monitor_mu_ and releases it
// before taking state_mu_:
//   settings_mu_       guards settings_; held only to copy or replace a field.
//   state_mu_          guards state_; never held while handlers run.
//   monitor_mu_        guards monitor_; taken before state_mu_.
//   registration_mu_   serialises registrations; never taken by dispatch.
//   close_mu_          a leaf std::mutex for close()'s wait on dispatches.
// No recorder lock is ever held while a handler runs, so a handler may call
// any operation of any recorder, and none is held while stop() waits.
//
// Stop means finished. stop() fences the monitor's reports (none is handed
// to the handlers after it returns; one in progress on another thread is
// waited for), forgets the meeting (reporting MeetingEnded for one that was
// current, so that every MeetingDetected has its MeetingEnded and a later
// start() detects a meeting still in progress afresh), and finishes an
// active recording: it waits, at most kStopWait, until the files are
// finished, synced and closed and the recording's end events delivered on
// the monitor's dispatch thread. Every stop() waits so for every recording
// that is being finished (one ended by another stop() at the same time, or
// by the meeting's own end), not only for the one it ends. Called on the
// dispatch thread itself (from a handler), it cannot wait for that thread:
// it returns at once and the end events follow there once the handler
// returns. Called on another monitor's dispatch thread, its waits are
// bounded (Monitor::kFenceWait, kStopWait), so that listeners stopping each
// other from their handlers cannot wait for each other forever.
//
// Dispatch reads the handler list without a lock: registrations append into
// a published block whose length dispatch reads once (see HandlerBlock).
// Registration therefore never waits for a dispatch, and a handler added
// while a dispatch runs elsewhere is not called for that event.
//
// Registration from inside a dispatch on the same recorder and thread is
// deferred until that thread's outermost dispatch on the recorder ends; then
// the deferred handlers are appended in call order. So a handler never sees
// the effect of its own registration within the event (or the events nested
// in it) that it is handling.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/event.h"
#include "base/sync.h"
#include "monitor/monitor.h"

namespace quorvel {

// An owned callable receiving events. Called on whatever thread raises the
// event, possibly on several threads at once.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void operator()(const Event& event) const = 0;
};

template <typename F>
class FunctionHandler final : public EventHandler {
 public:
  explicit FunctionHandler(F f) : f_(std::move(f)) {}
  void operator()(const Event& event) const override { f_(event); }

 private:
  F f_;
};

template <typename F>
std::unique_ptr<EventHandler> make_handler(F f) {
  return std::make_unique<FunctionHandler<F>>(std::move(f));
}

struct RecorderSettings {
  Path output_dir;
  std::uint32_t sample_rate = 16000;
  std::uint32_t extra_setting = 200;  // no operation reads or changes it
};

// The longest stop() waits for a recording to be finished and its end
// delivered. Finishing takes milliseconds (a last write, a header rewrite,
// an fsync of three files); the bound is for a stalled disk, a frozen
// server or a handler that does not return, after which stop() returns and
// the recording's threads still finish the files.
inline constexpr std::chrono::seconds kStopWait{5};

// A running recording. Ending it (end(), or destroying it) runs its stop
// action at most once, which asks the platform to finish the recording; the
// platform sets `done` once the files are finished and the end reported.
class ActiveRecording {
 public:
  using StopAction = std::function<void()>;

  explicit ActiveRecording(StopAction stop, std::shared_ptr<RecordingDone> done = nullptr);
  ActiveRecording(ActiveRecording&& other) noexcept;
  ActiveRecording& operator=(ActiveRecording&&) = delete;
  ~ActiveRecording();

  // Runs the stop action if it has not run; never waits.
  void end();
  // After end(): waits until the platform reports the recording finished,
  // or until `deadline`, with the thread's BlockingHook around the wait.
  // True when finished (at once without a platform to wait for).
  bool wait_finished(PlatformClock::time_point deadline);
  // Lets go of the action without running it: the recording has already
  // ended by itself.
  void dismiss() noexcept;
  // What the platform sets once the recording is over; null without one.
  const std::shared_ptr<RecordingDone>& done() const noexcept { return done_; }

 private:
  StopAction stop_;
  std::shared_ptr<RecordingDone> done_;
};

struct RecordingState {
  std::string meeting_app;
  bool in_meeting = false;
  std::uint64_t meeting = 0;  // the platform's number for the current meeting
  std::optional<ActiveRecording> recording;
};

// A copy of the observable part of RecordingState.
struct MeetingView {
  std::string meeting_app;
  bool in_meeting;
  bool recording;
};

class Recorder : public std::enable_shared_from_this<Recorder> {
  struct Token {};

 public:
  // Defaults: output_dir is the working directory now ("." if it cannot be
  // read), 16000 Hz, extra_setting 200, no handlers, not monitoring.
  static std::shared_ptr<Recorder> create();

  explicit Recorder(Token);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // Settings: accepted at any time, never validated.
  Recorder& set_output_dir(std::string_view utf8_path) QV_EXCLUDES(settings_mu_);
  Recorder& set_sample_rate(std::uint32_t hz) QV_EXCLUDES(settings_mu_);
  Recorder& auto_record() noexcept;

  // Appends a handler (see the header comment for registration during a
  // dispatch). Never waits for a dispatch.
  Recorder& on(std::unique_ptr<EventHandler> handler) QV_EXCLUDES(registration_mu_);

  // Calls every handler in registration order on this thread. A failure that
  // escapes a handler propagates; later handlers miss that event. After
  // close(), calls nothing.
  void emit(const Event& event);

  // Emits PermissionsGranted, then starts a fresh monitor and stores it. A
  // monitor already in the slot is stopped first, as by stop() (its
  // recording finished, its meeting ended), then replaced.
  Status start() QV_EXCLUDES(monitor_mu_, state_mu_);
  // Stops and drops the monitor, forgets the meeting and finishes an active
  // recording (see the top of this file). Emits MeetingEnded on this thread
  // when a meeting was current.
  void stop() QV_EXCLUDES(monitor_mu_, state_mu_);
  // No handler is called any more: waits for dispatches in progress on
  // other threads (not for one on this thread: close() from a handler), then
  // stops as stop() does, without events. For a face whose handle is going
  // away.
  void close() QV_EXCLUDES(monitor_mu_, state_mu_);
  // In a meeting without a recording: hands the recording to the monitor's
  // sound thread; its events are delivered on the dispatch thread. Where the platform
  // cannot record, emits an Error event on this thread ("system audio tap
  // not yet implemented on this platform" where there is no platform).
  // Outside a meeting while the platform is still connecting after start():
  // remembered, and applied to a meeting that its first look finds.
  void record() QV_EXCLUDES(settings_mu_, state_mu_, monitor_mu_);
  void request_permissions();

  // stop() on every recorder of this process that start() ever ran on and
  // that is still alive: for a face whose process is ending while hosts
  // still monitor (an interpreter's exit), so that no recording is cut off.
  static void stop_all();

  // The recorder's side of the monitor contract: one report, handled
  // synchronously on the calling thread, whatever monitor it came from (for
  // a platform layer or a test that reports by itself).
  void handle_monitor_event(MonitorEvent event) QV_EXCLUDES(state_mu_);
  // A callback holding a new reference to this recorder that hands each
  // report to handle_monitor_event.
  MonitorCallback make_monitor_callback();

  // For a platform layer whose recordings run: the recording that stop() and
  // an Ended report end. Replaces (and ends) any recording already present.
  void begin_recording(ActiveRecording recording) QV_EXCLUDES(state_mu_);
  // The platform ended recording `generation` by itself (a failure, the
  // thread's end): drops it without running its stop actions. A stale
  // generation (a later recording is active, or none) changes nothing.
  void recording_over(std::uint64_t generation) QV_EXCLUDES(state_mu_);

  // Observers.
  RecorderSettings settings() const QV_EXCLUDES(settings_mu_);
  bool auto_record_enabled() const noexcept;
  MeetingView meeting() const QV_EXCLUDES(state_mu_);
  bool monitoring() const QV_EXCLUDES(monitor_mu_);
  std::size_t handler_count() const noexcept;

 private:
  // A published run of handler pointers. Slots [0, count) are immutable once
  // count covers them; registration writes slot `count` and then publishes
  // count + 1 (release). A full block is replaced by one twice its size;
  // replaced blocks stay alive until the recorder dies, so a dispatch that
  // loaded one may finish with it.
  struct HandlerBlock {
    explicit HandlerBlock(std::size_t cap)
        : capacity(cap), items(std::make_unique<const EventHandler*[]>(cap)) {}
    const std::size_t capacity;
    std::unique_ptr<const EventHandler*[]> items;
    std::atomic<std::size_t> count{0};
  };

  class DispatchFrame;

  // The callback that start() registers on its monitor: a report is
  // dropped once a later stop() or start() has begun a new epoch.
  MonitorCallback make_monitor_callback(std::uint64_t epoch);
  // Handles a report of epoch `epoch`, or of any when it is empty.
  void handle_report(MonitorEvent event, std::optional<std::uint64_t> epoch)
      QV_EXCLUDES(state_mu_);
  bool stale(std::optional<std::uint64_t> epoch) const QV_REQUIRES(state_mu_);
  // Takes the monitor out of the slot and stops it; see stop().
  void halt() QV_EXCLUDES(monitor_mu_, state_mu_);
  // Ends the meeting, if any, and takes the recording out, in a new epoch;
  // `awaited`: every stop() waits for that recording's end from now on.
  // Returns the app of the meeting that was current.
  std::optional<std::string> forget_meeting(std::optional<ActiveRecording>& recording,
                                            bool awaited) QV_EXCLUDES(state_mu_);
  // Waits, until `deadline`, for every recording that a stop or a meeting's
  // end has handed over to be finished, except those whose end the calling
  // thread itself is to deliver.
  void wait_finishing(PlatformClock::time_point deadline) QV_EXCLUDES(state_mu_);
  void leave_dispatch() noexcept;

  // Appends under registration_mu_, in order.
  void register_now(std::vector<std::unique_ptr<EventHandler>> handlers)
      QV_EXCLUDES(registration_mu_);

  mutable Mutex settings_mu_;
  RecorderSettings settings_ QV_GUARDED_BY(settings_mu_);

  Mutex registration_mu_;
  std::vector<std::unique_ptr<EventHandler>> handlers_ QV_GUARDED_BY(registration_mu_);
  std::vector<std::unique_ptr<HandlerBlock>> blocks_ QV_GUARDED_BY(registration_mu_);
  // The newest of blocks_, or null before the first registration. Read by
  // dispatch without a lock.
  std::atomic<const HandlerBlock*> published_{nullptr};

  mutable Mutex state_mu_;
  RecordingState state_ QV_GUARDED_BY(state_mu_);
  // The monitor whose reports count; every start() and stop() begins a new
  // one.
  std::uint64_t epoch_ QV_GUARDED_BY(state_mu_) = 0;
  // record() came outside a meeting while the platform was connecting.
  bool record_pending_ QV_GUARDED_BY(state_mu_) = false;
  // A MeetingDetected went out whose MeetingEnded has not begun: the one
  // that stop() owes. Apart from in_meeting, which stays true while
  // MeetingEnded is delivered.
  bool meeting_announced_ QV_GUARDED_BY(state_mu_) = false;
  // The number of the last recording handed to the platform; the active one
  // when state_.recording holds it.
  std::uint64_t recording_generation_ QV_GUARDED_BY(state_mu_) = 0;
  // The monitor that runs the active recording.
  std::weak_ptr<Monitor> recording_monitor_ QV_GUARDED_BY(state_mu_);
  // Recordings handed over to be finished, until they are: every stop()
  // waits for them (two stops at once, a stop meeting the meeting's own
  // end), not only the one that ended them.
  struct Finishing {
    std::shared_ptr<RecordingDone> done;
    std::weak_ptr<Monitor> monitor;  // whose dispatch thread delivers the end
  };
  std::vector<Finishing> finishing_ QV_GUARDED_BY(state_mu_);

  mutable Mutex monitor_mu_ QV_ACQUIRED_BEFORE(state_mu_);
  std::shared_ptr<Monitor> monitor_ QV_GUARDED_BY(monitor_mu_);
  // The process that started monitor_ (its thread exists only there).
  pid_t monitor_pid_ QV_GUARDED_BY(monitor_mu_) = 0;

  // close(): set once; dispatch checks it before each handler. Outermost
  // dispatches in progress are counted in dispatching_ (raised before
  // closed_ is read, as InterpreterGate does), and close() waits under
  // close_mu_ for all but its own thread's to leave.
  std::atomic<bool> closed_{false};
  std::atomic<int> dispatching_{0};
  std::mutex close_mu_;
  std::condition_variable left_;

  std::atomic<bool> auto_record_enabled_{false};
};

}  // namespace quorvel
