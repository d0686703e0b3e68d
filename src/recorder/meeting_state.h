// What a recorder knows of the current meeting and its recording, and which
// monitor's reports count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "recorder/active_recording.h"
#include "base/event.h"
#include "base/sync.h"

namespace quorvel {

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

// The epoch a report belongs to: that of the monitor that start() made, or
// empty for a report that counts whatever monitor it came from.
using ReportEpoch = std::optional<std::uint64_t>;

// A recording handed over to be finished, until it is: every stop() waits
// for it (two stops at once, a stop meeting the meeting's own end), not only
// the one that ended it.
struct FinishingRecording {
  std::shared_ptr<RecordingDone> done;
  std::weak_ptr<Monitor> monitor;  // whose dispatch thread delivers the end
};

// The meeting state machine. Every operation takes mu_ for its own length
// and returns what the recorder is to do next, outside it: events are
// emitted and recordings ended without the lock, as handlers and stop
// actions may call back into the recorder or need a face's own lock.
//
// Lock: mu_, taken after the monitor slot's lock and before the platform
// link's (a recording is handed over under it); never held while handlers
// or stop actions run.
class MeetingState {
 public:
  MeetingState() = default;
  MeetingState(const MeetingState&) = delete;
  MeetingState& operator=(const MeetingState&) = delete;
  // The meeting app goes first, then a recording (its stop action runs).
  ~MeetingState();

  // Begins a new epoch: reports of earlier ones are dropped from now on.
  std::uint64_t next_epoch() QV_EXCLUDES(mu_);

  // Ends the meeting, if any, and takes the recording out, in a new epoch;
  // `awaited`: unfinished() lists that recording from now on. Returns the
  // app of the meeting that was announced and not yet ended.
  std::optional<std::string> forget(std::optional<ActiveRecording>& recording, bool awaited)
      QV_EXCLUDES(mu_);
  // The recordings handed over to be finished that are not yet.
  std::vector<FinishingRecording> unfinished() QV_EXCLUDES(mu_);

  // A report of a meeting; each returns empty (or false) for a stale one.
  // Detected: whether a record() that came before it is now to be applied.
  std::optional<bool> detected(ReportEpoch epoch, const std::string& app, std::uint64_t meeting,
                               bool initial) QV_EXCLUDES(mu_);
  bool current(ReportEpoch epoch) const QV_EXCLUDES(mu_);
  // The meeting's end begins: the recording, taken out, is to be ended
  // before MeetingEnded goes out; after it, meeting_ended().
  bool meeting_ending(ReportEpoch epoch, std::optional<ActiveRecording>& recording)
      QV_EXCLUDES(mu_);
  void meeting_ended(ReportEpoch epoch) QV_EXCLUDES(mu_);

  // record(): in a meeting without a recording, builds the request and
  // hands it to `monitor` under mu_, so that the platform's report of the
  // recording's end (recording_over) finds it stored. Returns the refusal
  // to report as an error, or empty.
  std::optional<std::string> request_recording(const std::shared_ptr<Monitor>& monitor,
                                               Path output_dir, std::uint32_t sample_rate,
                                               std::function<void(const Event&)> emit,
                                               std::function<void(std::uint64_t)> over)
      QV_EXCLUDES(mu_);
  // The platform ended recording `recording` by itself: drops it without
  // running its stop action. A stale recording number changes nothing.
  void recording_over(std::uint64_t recording) QV_EXCLUDES(mu_);
  // Stores `recording` as the active one; the one it replaces is moved to
  // `previous`, to be ended by the caller without the lock.
  void begin_recording(ActiveRecording recording, std::optional<ActiveRecording>& previous)
      QV_EXCLUDES(mu_);

  MeetingView view() const QV_EXCLUDES(mu_);

 private:
  bool stale(ReportEpoch epoch) const QV_REQUIRES(mu_) { return epoch && *epoch != epoch_; }
  // Takes the active recording out into `recording`; every stop() waits for
  // it when `awaited`.
  void take_recording(std::optional<ActiveRecording>& recording, bool awaited) QV_REQUIRES(mu_);

  mutable Mutex mu_;
  RecordingState state_ QV_GUARDED_BY(mu_);
  // The monitor whose reports count; every start() and stop() begins a new
  // one.
  std::uint64_t epoch_ QV_GUARDED_BY(mu_) = 0;
  // record() came outside a meeting while the platform was connecting.
  bool record_pending_ QV_GUARDED_BY(mu_) = false;
  // A MeetingDetected went out whose MeetingEnded has not begun: the one
  // that stop() owes. Apart from in_meeting, which stays true while
  // MeetingEnded is delivered.
  bool meeting_announced_ QV_GUARDED_BY(mu_) = false;
  // The number of the last recording handed to the platform; the active one
  // when state_.recording holds it.
  std::uint64_t recording_number_ QV_GUARDED_BY(mu_) = 0;
  // The monitor that runs the active recording.
  std::weak_ptr<Monitor> recording_monitor_ QV_GUARDED_BY(mu_);
  std::vector<FinishingRecording> finishing_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvel
