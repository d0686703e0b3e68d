// One connection to the sound server, on a pa_mainloop owned by the caller,
// feeding a Detector with the server's sources, sinks and streams.
//
// Connects the way every libpulse client does (libpulse's defaults,
// PULSE_SERVER, client.conf), but never spawns a server. Once ready it
// subscribes to sources, sinks, source outputs and sink inputs, lists what
// exists,
// and then follows changes: each new or changed object is looked up by index,
// each removal is applied at once. Operations are released as soon as they
// are sent; their callbacks run inside the loop's dispatch, on the loop's
// thread, and never after close().
#pragma once

#include <cstdint>

#include "meeting/detector.h"
#include "monitor/pulse/pulse_api.h"

namespace quorvel::pulse {

// The backend speaks the meeting model's terms: it feeds that model.
using namespace meeting;

class Connection {
 public:
  enum class State { Closed, Connecting, Ready, Failed };

  Connection(const Api& api, pa_mainloop_api* loop, Detector& detector) noexcept
      : api_(api), loop_(loop), detector_(detector) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Starts connecting. Returns false (and stays Closed) when libpulse refuses
  // at once, e.g. when no server address can be found.
  bool open() noexcept;
  // Drops the context; no callback of it runs afterwards.
  void close() noexcept;

  State state() const noexcept { return state_; }
  // The live context while Ready, else null.
  pa_context* context() const noexcept { return state_ == State::Ready ? context_ : nullptr; }

 private:
  static void on_state(pa_context* context, void* self) noexcept;
  static void on_event(pa_context* context, pa_subscription_event_type_t type,
                       std::uint32_t index, void* self) noexcept;
  static void on_source(pa_context* context, const pa_source_info* info, int eol,
                        void* self) noexcept;
  static void on_sink(pa_context* context, const pa_sink_info* info, int eol,
                      void* self) noexcept;
  static void on_capture(pa_context* context, const pa_source_output_info* info, int eol,
                         void* self) noexcept;
  static void on_playback(pa_context* context, const pa_sink_input_info* info, int eol,
                          void* self) noexcept;

  void became_ready() noexcept;
  // Sends an operation and lets go of it; a failed send fails the connection.
  void sent(pa_operation* operation) noexcept;

  const Api& api_;
  pa_mainloop_api* const loop_;
  Detector& detector_;
  pa_context* context_ = nullptr;
  State state_ = State::Closed;
};

}  // namespace quorvel::pulse
