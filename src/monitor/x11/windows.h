// The names of an X11 display's windows that belong to given processes,
// read through libxcb loaded at run time.
//
// libxcb.so.1 is opened with dlopen on first use, never linked, and its few
// declarations are the library's own: a machine without libxcb, or without
// a display, builds and runs the same, and simply has no window names.
// Only a local display (":0", "unix/...") is tried, since connecting to a
// remote one could wait on the network. Every reply is awaited for at most
// kReplyBudget in all; a display that does not answer in time is dropped
// and tried again after kRetryInterval. Wayland-only windows are not on any
// X11 display and are out of reach.
//
// Not thread-safe: one owner, one thread (the platform thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::x11 {

struct XcbApi;
struct Connection;

class Windows {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kReplyBudget = std::chrono::milliseconds(250);
  static constexpr Clock::duration kRetryInterval = std::chrono::seconds(30);

  Windows() = default;
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;
  ~Windows();

  // The names (_NET_WM_NAME, else WM_NAME, made valid UTF-8 of at most
  // kMostOutsideTextBytes, see base/utf8.h) of the top-level
  // windows whose _NET_WM_PID `belongs`, in the window manager's order (the
  // oldest first), or in stacking order without one. Empty without a
  // display. Connects on first use.
  std::vector<std::string> names(const std::function<bool(std::uint32_t pid)>& belongs);

 private:
  bool connect(Clock::time_point now);
  void drop(Clock::time_point now);

  struct Disconnect {
    const XcbApi* api;
    void operator()(Connection* connection) const noexcept;
  };

  const XcbApi* api_ = nullptr;
  std::unique_ptr<Connection, Disconnect> connection_{nullptr, Disconnect{nullptr}};
  Clock::time_point next_attempt_{};
};

}  // namespace quorvel::x11
