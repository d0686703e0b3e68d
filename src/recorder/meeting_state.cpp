#include "recorder/meeting_state.h"

#include <utility>

namespace quorvel {

MeetingState::~MeetingState() {
  std::optional<ActiveRecording> recording;
  {
    MutexLock lock(mu_);
    std::string().swap(state_.meeting_app);
    take_recording(recording, false);
  }
  // Its stop action runs without the lock.
}

std::uint64_t MeetingState::next_epoch() {
  MutexLock lock(mu_);
  return ++epoch_;
}

void MeetingState::take_recording(std::optional<ActiveRecording>& recording, bool awaited) {
  if (!state_.recording) return;
  // Every stop waits for it, not only the one that ends it.
  if (awaited && state_.recording->done())
    finishing_.push_back(FinishingRecording{state_.recording->done(), recording_monitor_});
  recording.emplace(std::move(*state_.recording));
  state_.recording.reset();
}

std::optional<std::string> MeetingState::forget(std::optional<ActiveRecording>& recording,
                                                bool awaited) {
  MutexLock lock(mu_);
  ++epoch_;
  record_pending_ = false;
  take_recording(recording, awaited);
  state_.in_meeting = false;
  state_.meeting = 0;
  if (!std::exchange(meeting_announced_, false)) return std::nullopt;
  return state_.meeting_app;
}

std::vector<FinishingRecording> MeetingState::unfinished() {
  MutexLock lock(mu_);
  std::erase_if(finishing_, [](const FinishingRecording& f) { return f.done->is_set(); });
  return finishing_;
}

std::optional<bool> MeetingState::detected(ReportEpoch epoch, const std::string& app,
                                           std::uint64_t meeting, bool initial) {
  MutexLock lock(mu_);
  if (stale(epoch)) return std::nullopt;
  state_.in_meeting = true;
  state_.meeting_app = app;
  state_.meeting = meeting;
  meeting_announced_ = true;
  return std::exchange(record_pending_, false) && initial;
}

bool MeetingState::current(ReportEpoch epoch) const {
  MutexLock lock(mu_);
  return !stale(epoch);
}

bool MeetingState::meeting_ending(ReportEpoch epoch, std::optional<ActiveRecording>& recording) {
  MutexLock lock(mu_);
  if (stale(epoch)) return false;
  meeting_announced_ = false;
  // A stop() meeting this end waits for the recording all the same.
  take_recording(recording, true);
  return true;
}

void MeetingState::meeting_ended(ReportEpoch epoch) {
  MutexLock lock(mu_);
  if (!stale(epoch)) {
    state_.in_meeting = false;
    state_.meeting = 0;
  }
}

std::optional<std::string> MeetingState::request_recording(
    const std::shared_ptr<Monitor>& monitor, Path output_dir, std::uint32_t sample_rate,
    std::function<void(const Event&)> emit, std::function<void(std::uint64_t)> over) {
  MutexLock lock(mu_);
  if (!state_.in_meeting) {
    // Nothing is known yet: the meeting that the platform's first look
    // finds is recorded.
    if (monitor && !monitor->platform()->settled()) record_pending_ = true;
    return std::nullopt;
  }
  if (state_.recording) return std::nullopt;
  const std::uint64_t recording = recording_number_ + 1;
  auto done = std::make_shared<RecordingDone>();
  RecordingRequest request{recording,
                           state_.meeting,
                           state_.meeting_app,
                           std::move(output_dir),
                           sample_rate,
                           std::move(emit),
                           std::move(over),
                           done};
  if (monitor && monitor->record(std::move(request))) {
    recording_number_ = recording;
    recording_monitor_ = monitor;
    // One step: the sound thread closes both captures and has the files
    // finished; the end is delivered on the dispatch thread, which then
    // sets `done`.
    std::weak_ptr<Monitor> weak = monitor;
    state_.recording.emplace(
        [weak, recording] {
          if (auto m = weak.lock()) m->finish_recording(recording);
        },
        std::move(done));
    return std::nullopt;
  }
  return monitor ? std::string(monitor->platform()->refusal())
                 : std::string(kUnsupportedRecording);
}

void MeetingState::recording_over(std::uint64_t recording) {
  MutexLock lock(mu_);
  if (state_.recording && recording_number_ == recording) {
    state_.recording->dismiss();
    state_.recording.reset();
  }
}

void MeetingState::begin_recording(ActiveRecording recording,
                                   std::optional<ActiveRecording>& previous) {
  MutexLock lock(mu_);
  ++recording_number_;  // a platform's report about an earlier one is stale now
  if (state_.recording) previous.emplace(std::move(*state_.recording));
  state_.recording.emplace(std::move(recording));
}

MeetingView MeetingState::view() const {
  MutexLock lock(mu_);
  return MeetingView{state_.meeting_app, state_.in_meeting, state_.recording.has_value()};
}

}  // namespace quorvel
