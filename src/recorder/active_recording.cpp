#include "recorder/active_recording.h"

#include <utility>

#include "base/sync.h"

namespace quorvel {

ActiveRecording::ActiveRecording(StopAction stop, std::shared_ptr<RecordingDone> done)
    : stop_(std::move(stop)), done_(std::move(done)) {}

ActiveRecording::ActiveRecording(ActiveRecording&& other) noexcept
    : stop_(std::exchange(other.stop_, nullptr)), done_(std::move(other.done_)) {}

ActiveRecording::~ActiveRecording() { end(); }

void ActiveRecording::dismiss() noexcept { stop_ = nullptr; }

void ActiveRecording::end() {
  // Taken out before it runs, so it runs at most once, and released after.
  if (StopAction stop = std::exchange(stop_, nullptr)) stop();
}

bool ActiveRecording::wait_finished(PlatformClock::time_point deadline) {
  if (!done_) return true;
  if (done_->is_set()) return true;
  return block_with_hook([&] { return done_->wait_until(deadline); });
}

}  // namespace quorvel
