#include "meeting/window_titles.h"

#include <thread>
#include <utility>

#include "base/worker.h"
#include "monitor/proc/process.h"
#if QUORVEL_WITH_X11
#include "monitor/x11/windows.h"
#endif

namespace quorvel::meeting {

// Shared by the owner (the sound thread) and the title thread, which may
// outlive it. Lock: mu, a leaf, held only to copy the target or the flag;
// `ended`: the title thread is done with X11.
struct WindowTitles::Shared : DetachedWorker {
  explicit Shared(Found f) : found(std::move(f)) {}
  const Found found;  // called on the title thread only
  Target target;      // guarded by mu
};

WindowTitles::WindowTitles(Found found) : shared_(std::make_shared<Shared>(std::move(found))) {}

WindowTitles::~WindowTitles() { stop(Clock::duration::zero()); }

void WindowTitles::stop(Clock::duration bound) { shared_->stop(started_, bound); }

void WindowTitles::poll(Clock::time_point, Detector& detector) {
#if QUORVEL_WITH_X11
  // Only a change of the model can change the target (a copy of the
  // meeting's streams costs more than this check, every round).
  const bool in_meeting = detector.in_meeting();
  if (detector.version() == seen_version_ && in_meeting == seen_in_meeting_) return;
  seen_version_ = detector.version();
  seen_in_meeting_ = in_meeting;
  Target target;
  if (detector.in_meeting()) {
    if (const auto meeting = detector.meeting_streams(); meeting && meeting->app != nullptr) {
      target = Target{meeting->meeting, meeting->app, meeting->pid, meeting->claimed_pid};
    }
  }
  if (target == watched_) return;
  watched_ = target;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->target = target;
  }
  shared_->changed.notify_all();
  if (!started_ && target.meeting != 0) {
    // A thread that cannot be made costs titles only.
    try {
      std::thread(&WindowTitles::run, shared_).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
  }
#else
  // A build without a title source: titles come from the streams alone, and
  // no title thread is started.
  static_cast<void>(detector);
#endif
}

void WindowTitles::run(std::shared_ptr<Shared> shared) {
#if QUORVEL_WITH_X11
  {
    x11::Windows windows;  // this thread's alone
    look(*shared, windows);
  }
#endif
  shared->finished();
}

#if QUORVEL_WITH_X11
void WindowTitles::look(Shared& shared_state, x11::Windows& windows) {
  Shared* const shared = &shared_state;
  std::unique_lock<std::mutex> lock(shared->mu);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->quit || shared->target.meeting != 0; });
    if (shared->quit) return;
    const Target target = shared->target;
    lock.unlock();
    const std::uint32_t main =
        target.pid != 0 ? target.pid : proc::main_process(target.claimed_pid);
    if (main != 0) {
      // A window may belong to a helper of the app (a renderer, a zygote's
      // child): its main process is the meeting's.
      auto belongs = [main](std::uint32_t pid) {
        return pid != 0 && (pid == main || proc::main_process(pid) == main);
      };
      for (const std::string& name : windows.names(belongs)) {
        if (window_title(name, *target.app)) {
          shared->found(target.meeting, name);
          break;
        }
      }
    }
    lock.lock();
    // The next look a poll interval later, or at once for another meeting.
    shared->changed.wait_for(lock, kPollInterval,
                             [&] { return shared->quit || !(shared->target == target); });
  }
}

#endif

}  // namespace quorvel::meeting
