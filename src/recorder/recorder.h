// The Recorder: the one object behind both faces.
//
// A recorder holds its settings, its event handlers, its meeting and
// recording state and, while monitoring, its Monitor. Each face object (a C
// handle, a Python Listener) owns one shared reference to a recorder of its
// own. While monitoring, the monitor's callback holds one more reference, so
// recorder -> monitor -> callback -> recorder is a ring that only stop()
// breaks; after the monitor's threads end, the recorder may be destroyed on
// either of them. A thread's outermost dispatch on the recorder holds one
// more until it ends, so a handler may close and release the face's handle
// while the event it handles goes on (except request_permissions_held()'s,
// whose caller holds one through the call).
//
// The parts, one file each: SettingsStore (settings.h), Dispatcher with its
// HandlerList and DispatchFence (dispatch.h, handlers.h), MeetingState
// (meeting_state.h), MonitorSlot (monitor_slot.h), ActiveRecording
// (active_recording.h) and the process's StopList (stop_list.h).
//
// Locks, in the order they may be taken; no two are held at once except
// along it:
//   1. MonitorSlot::mu_      the monitor and the process that started it;
//                            start() holds it while it numbers the new
//                            monitor's reports (2.) and starts the monitor
//                            (the Monitor's own lock).
//   2. MeetingState::mu_     the meeting, its recording, the epochs; record()
//                            hands a recording to the platform under it (the
//                            platform link's lock). record() copies the
//                            monitor under 1. and releases it before 2.
// Leaves, never held with another: SettingsStore::mu_ (held only to copy or
// replace a field), HandlerList::mu_ (serialises registrations; never taken
// by dispatch), DispatchFence::mu_ (close()'s wait for dispatches) and
// StopList::mu_. An ActiveRecording's stop action never runs under a
// recorder lock: it may need a face's own lock (the interpreter's). No
// recorder lock is ever held while a handler runs, so a handler may call any
// operation of any recorder, and none is held while stop() waits.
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
// Dispatch reads the handler list without a lock (see HandlerList), so
// registration never waits for a dispatch; registration from inside a
// dispatch is deferred (see Dispatcher).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/event.h"
#include "base/sync.h"
#include "monitor/monitor.h"
#include "recorder/active_recording.h"
#include "recorder/dispatch.h"
#include "recorder/handlers.h"
#include "recorder/meeting_state.h"
#include "recorder/monitor_slot.h"
#include "recorder/settings.h"

namespace quorvel {

class Recorder;

// Internal, for tests; not exported from any shared library.
namespace internal {
// Gives a backend for each monitor a recorder starts.
using PlatformFactory = std::function<std::shared_ptr<PlatformBackend>()>;
// A recorder whose monitors run on the backends `make` gives, in place of
// this build's platform.
std::shared_ptr<Recorder> recorder_on(PlatformFactory make);
}  // namespace internal

class Recorder : public std::enable_shared_from_this<Recorder> {
  struct Token {};
  friend std::shared_ptr<Recorder> internal::recorder_on(internal::PlatformFactory make);

 public:
  // Defaults: output_dir is the working directory now ("." if it cannot be
  // read), 16000 Hz, extra_setting 200, no handlers, not monitoring.
  static std::shared_ptr<Recorder> create();

  explicit Recorder(Token);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // Settings: accepted at any time, never validated.
  Recorder& set_output_dir(std::string_view utf8_path);
  Recorder& set_sample_rate(std::uint32_t hz);
  Recorder& auto_record() noexcept;

  // Appends a handler (see the header comment for registration during a
  // dispatch). Never waits for a dispatch.
  Recorder& on(std::unique_ptr<EventHandler> handler);

  // Calls every handler in registration order on this thread. A failure that
  // escapes a handler propagates; later handlers miss that event. After
  // close(), calls nothing.
  void emit(const Event& event) { dispatcher_.emit(event, *this); }

  // Emits PermissionsGranted, then starts a fresh monitor and stores it. A
  // monitor already in the slot is stopped first, as by stop() (its
  // recording finished, its meeting ended), then replaced.
  Status start();
  // Stops and drops the monitor, forgets the meeting and finishes an active
  // recording (see the top of this file). Emits MeetingEnded on this thread
  // when a meeting was current.
  void stop();
  // No handler is called any more: waits for dispatches in progress on
  // other threads (not for one on this thread: close() from a handler), then
  // stops as stop() does, without events. For a face whose handle is going
  // away.
  void close();
  // In a meeting without a recording: hands the recording to the monitor's
  // sound thread; its events are delivered on the dispatch thread. Where the platform
  // cannot record, emits an Error event on this thread ("system audio tap
  // not yet implemented on this platform" where there is no platform).
  // Outside a meeting while the platform is still connecting after start():
  // remembered, and applied to a meeting that its first look finds.
  void record();
  // Inline, as emit() is: a host may raise it in a loop.
  void request_permissions() { emit(Event::permissions_granted()); }
  // The same, for a caller that holds a reference to this recorder until it
  // returns: the dispatch takes none of its own (see Dispatcher::emit_held).
  void request_permissions_held() { dispatcher_.emit_held(Event::permissions_granted()); }

  // stop() on every recorder of this process that start() ever ran on and
  // that is still alive: for a face whose process is ending while hosts
  // still monitor (an interpreter's exit), so that no recording is cut off.
  static void stop_all();

  // The recorder's side of the monitor contract: one report, handled
  // synchronously on the calling thread, whatever monitor it came from (for
  // a platform layer or a test that reports by itself).
  void handle_monitor_event(MonitorEvent event);
  // A callback holding a new reference to this recorder that hands each
  // report to handle_monitor_event.
  MonitorCallback make_monitor_callback();

  // For a platform layer whose recordings run: the recording that stop() and
  // an Ended report end. Replaces (and ends) any recording already present.
  void begin_recording(ActiveRecording recording);
  // The platform ended recording `recording` by itself (a failure, the
  // thread's end): drops it without running its stop actions. A stale
  // recording number (a later recording is active, or none) changes nothing.
  void recording_over(std::uint64_t recording);

  // Observers.
  RecorderSettings settings() const;
  bool auto_record_enabled() const noexcept;
  MeetingView meeting() const;
  bool monitoring() const;
  std::size_t handler_count() const noexcept;

 private:
  // The callback that start() registers on its monitor: a report is
  // dropped once a later stop() or start() has begun a new epoch.
  MonitorCallback make_monitor_callback(std::uint64_t epoch);
  // Handles a report of epoch `epoch`, or of any when it is empty.
  void handle_report(MonitorEvent event, ReportEpoch epoch);
  // Takes the monitor out of the slot and stops it; see stop().
  void halt();
  // Waits, until `deadline`, for every recording that a stop or a meeting's
  // end has handed over to be finished, except those whose end the calling
  // thread itself is to deliver.
  void wait_finishing(PlatformClock::time_point deadline);

  // Where the monitors' backends come from; empty: this build's platform.
  // Set before the recorder is shared, read-only after.
  internal::PlatformFactory make_platform_;
  // Declared in the reverse of the order they go in: the output directory,
  // the handlers (first registered first, then the list), the meeting app,
  // then a recording (its stop action runs), last the monitor slot's
  // reference.
  MonitorSlot monitor_;
  MeetingState meeting_;
  Dispatcher dispatcher_;
  SettingsStore settings_;
  std::atomic<bool> auto_record_enabled_{false};
};

}  // namespace quorvel
