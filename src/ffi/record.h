// Turning events into quorvel_event_t records for C callbacks.
#pragma once

#include "base/event.h"
#include "quorvel.h"
#include "recorder/recorder.h"

#define QV_FFI_INTERNAL __attribute__((visibility("hidden")))

namespace quorvel::ffi {

// Builds the record of `event` on this call's stack, its filled text fields
// copied into one heap allocation (each a NUL-terminated string of its own
// within it), calls `callback(&record, user_data)`, and frees that
// allocation once the callback has returned. `callback` must not be null.
// Allocation failure ends the process.
QV_FFI_INTERNAL void deliver(const Event& event, quorvel_callback_t callback,
                             void* user_data) noexcept;

// The EventHandler that quorvel_on registers: the host's two pointers and
// nothing else. Destroying it calls nothing in the host.
class QV_FFI_INTERNAL CHandler final : public EventHandler {
 public:
  CHandler(quorvel_callback_t callback, void* user_data) noexcept
      : callback_(callback), user_data_(user_data) {}

  void operator()(const Event& event) const noexcept override {
    deliver(event, callback_, user_data_);
  }

 private:
  quorvel_callback_t const callback_;
  void* const user_data_;
};

}  // namespace quorvel::ffi
