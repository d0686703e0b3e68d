// The meeting's title from its app's window, for MeetingUpdated.
//
// During a meeting, at most once per kPollInterval, looks at the X11
// windows whose _NET_WM_PID is the app's main process or one of its helpers
// (x11::Windows), and hands the detector the name of the first one that
// gives a title (window_title() in detector.h); the detector reports each
// new title once. The main process is the verified one, else the one the
// client claims (MeetingStreams::claimed_pid). Outside a meeting, without a
// pid (a Flatpak app whose host pid is not known), without a display or
// without libxcb, it does nothing at all.
//
// The looking runs on a thread of its own, the title thread, started with
// the first meeting: a display that accepts a connection and never answers
// blocks inside libxcb's connect, with no bound a caller can set. So nothing
// ever waits for the title thread: the sound thread only tells it which
// meeting to look for (watch(), a lock held for a copy), and it hands each
// name it finds to the sound thread through `found`, which posts a command
// there. A stuck title thread costs titles only; it is left behind, never
// joined, when the platform goes (its shutdown gives it a bounded moment to
// end first: stop()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "meeting/detector.h"

namespace quorvel::x11 {
class Windows;
}

namespace quorvel::meeting {

class WindowTitles {
 public:
  static constexpr Clock::duration kPollInterval = std::chrono::seconds(1);

  // `found(meeting, name)`: a window name of meeting `meeting` (its
  // MeetingStreams::meeting), called on the title thread.
  using Found = std::function<void(std::uint64_t meeting, std::string name)>;

  explicit WindowTitles(Found found);
  WindowTitles(const WindowTitles&) = delete;
  WindowTitles& operator=(const WindowTitles&) = delete;
  // Tells the title thread to end; never waits for it.
  ~WindowTitles();

  // Tells the title thread to end, and waits for it at most `bound`: long
  // enough for a thread that is between looks, or in one that the display
  // answers, to let go of libxcb and libXau (whose state the process's exit
  // frees), never for one held by a display that does not answer.
  void stop(Clock::duration bound);

  // On the sound thread, each round: follows the detector's current
  // meeting. Never waits for the title thread.
  void poll(Clock::time_point now, Detector& detector);

 private:
  struct Shared;
  // What the title thread is to look for.
  struct Target {
    std::uint64_t meeting = 0;  // 0: nothing
    const KnownApp* app = nullptr;
    std::uint32_t pid = 0;
    std::uint32_t claimed_pid = 0;
    bool operator==(const Target&) const = default;
  };
  static void run(std::shared_ptr<Shared> shared);
  static void look(Shared& shared, x11::Windows& windows);

  std::shared_ptr<Shared> shared_;
  Target watched_;
  std::uint64_t seen_version_ = UINT64_MAX;  // the detector's, at the last look
  bool seen_in_meeting_ = false;
  bool started_ = false;
};

}  // namespace quorvel::meeting
