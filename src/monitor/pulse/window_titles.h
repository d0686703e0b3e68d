// The meeting's title from its app's window, for MeetingUpdated.
//
// During a meeting, at most once per kPollInterval, looks at the X11
// windows whose _NET_WM_PID is the app's main process or one of its helpers
// (x11::Windows), and hands the detector the name of the first one that
// gives a title (window_title() in detector.h); the detector reports each
// new title once. The main process is the verified one, else the one the
// client claims (MeetingStreams::claimed_pid). Outside a meeting, without a
// pid (a Flatpak app whose host pid is not known), without a display or
// without libxcb, it does nothing at all. It runs on the platform thread,
// inside the loop's round, and waits at most x11::Windows::kReplyBudget.
#pragma once

#include <chrono>

#include "monitor/pulse/detector.h"
#include "monitor/x11/windows.h"

namespace quorvel::pulse {

class WindowTitles {
 public:
  static constexpr Clock::duration kPollInterval = std::chrono::seconds(1);

  void poll(Clock::time_point now, Detector& detector);

 private:
  x11::Windows windows_;
  Clock::time_point next_poll_{};
};

}  // namespace quorvel::pulse
