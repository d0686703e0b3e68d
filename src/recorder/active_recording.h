// A running recording as the recorder holds it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "monitor/platform.h"

namespace quorvel {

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

}  // namespace quorvel
