#include "monitor/pulse/window_titles.h"

#include "monitor/proc/process.h"

namespace quorvel::pulse {

void WindowTitles::poll(Clock::time_point now, Detector& detector) {
  if (now < next_poll_ || !detector.in_meeting()) return;
  next_poll_ = now + kPollInterval;
  const std::optional<MeetingStreams> meeting = detector.meeting_streams();
  if (!meeting || meeting->app == nullptr) return;
  const std::uint32_t main =
      meeting->pid != 0 ? meeting->pid : proc::main_process(meeting->claimed_pid);
  if (main == 0) return;
  // A window may belong to a helper of the app (a renderer, a zygote's
  // child): its main process is the meeting's.
  auto belongs = [main](std::uint32_t pid) {
    return pid != 0 && (pid == main || proc::main_process(pid) == main);
  };
  for (const std::string& name : windows_.names(belongs)) {
    if (window_title(name, *meeting->app)) {
      detector.set_window_title(name);
      return;
    }
  }
}

}  // namespace quorvel::pulse
