// A wake-up that any thread rings and the platform thread waits for, alone.
//
// The loop's own wake-up (pa_mainloop_wakeup) ends a poll of everything the
// loop watches, the sound server's connection included. This one is an
// eventfd watched on its own, so that the platform thread can wait for
// commands while it lets the server's traffic pile up, to handle it in
// batches (Loop::run_until).
#pragma once

#include <chrono>

namespace quorvel::pulse {

class WakeSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // Without a descriptor (the process ran out), valid() is false, ring()
  // does nothing and wait_until() returns false at once.
  WakeSignal() noexcept;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  bool valid() const noexcept { return fd_ >= 0; }

  // Any thread. A ring stays until clear(); rings in between count as one.
  void ring() noexcept;
  // The waiting thread only: forgets the rings so far.
  void clear() noexcept;
  // Waits until a ring or `deadline`, whichever comes first. True if rung;
  // the ring is not cleared.
  bool wait_until(Clock::time_point deadline) noexcept;

 private:
  int fd_;
};

}  // namespace quorvel::pulse
