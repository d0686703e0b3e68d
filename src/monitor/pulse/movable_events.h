// A main loop interface whose events can move from one real loop to another:
// what a context made on one thread's loop needs to carry on on another's.
//
// A libpulse context keeps the pa_mainloop_api it was made with for life, and
// puts every event it needs (its socket, its timers, its deferred work) on
// it. MovableEvents is such an interface of its own: each event the context
// asks for is a stand-in that remembers what was asked (the descriptor and
// its flags, the deadline, whether it is enabled) and holds a real event on
// whichever loop the stand-in currently lives on, or on none. move_to()
// frees the real events and makes them anew, as they stood, on another loop;
// the context never notices.
//
// Threads: a loop's events are touched only by the thread running it. So
// move_to() is called on the thread that runs the old loop (to leave it for
// none), or, once the events live on no loop, on the thread that runs the
// new one, after a handover that orders the two (a lock). Never from inside
// one of the events' callbacks.
//
// Lifetime: the interface must outlive every event made on it, and the
// context frees its events only as it goes. release() hands the interface to
// its last event: it is freed when the owner has released it and no event is
// left, whichever comes last.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <set>

#include "monitor/pulse/pulse_abi.h"

namespace quorvel::pulse {

class MovableEvents final {
 public:
  // Lives on `loop` (null: on none until move_to()).
  static MovableEvents* make(pa_mainloop_api* loop);

  MovableEvents(const MovableEvents&) = delete;
  MovableEvents& operator=(const MovableEvents&) = delete;

  // The interface to make a context with.
  pa_mainloop_api* api() noexcept { return &api_; }

  // Frees each real event on the loop it lives on and makes it anew on
  // `loop` (null: on none, where nothing fires until the next move).
  void move_to(pa_mainloop_api* loop) noexcept;

  // The owner lets go: freed now if no event is left, else with the last.
  void release() noexcept;

  // How many events are made and not freed (for tests).
  std::size_t events() const noexcept { return events_.size(); }

 private:
  struct Event;

  explicit MovableEvents(pa_mainloop_api* loop) noexcept;
  ~MovableEvents() = default;

  // The real event of `event` on loop_, made from what it remembers.
  void attach(Event& event) noexcept;
  // Frees the real event of `event`, if any, without its destroy callback.
  void detach(Event& event) noexcept;
  // Takes in a stand-in just made (null: none, out of memory) and makes its
  // real event.
  Event* add(Event* event) noexcept;
  // The user freed `event`: its destroy callback, then the stand-in; this
  // too, when it was the last and the owner has let go.
  void forget(Event* event) noexcept;

  static MovableEvents& of(pa_mainloop_api* api) noexcept;

  // The interface handed to libpulse (userdata: this).
  static pa_io_event* io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                             pa_io_event_cb_t cb, void* userdata);
  static void io_enable(pa_io_event* e, pa_io_event_flags_t events);
  static void io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb);
  static pa_time_event* time_new(pa_mainloop_api* api, const struct timeval* tv,
                                 pa_time_event_cb_t cb, void* userdata);
  static void time_restart(pa_time_event* e, const struct timeval* tv);
  static void time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb);
  static pa_defer_event* defer_new(pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata);
  static void defer_enable(pa_defer_event* e, int b);
  static void defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb);
  // Any kind's free.
  template <typename E>
  static void free_event(E* e);
  static void quit(pa_mainloop_api* api, int retval);

  // The real loops' callbacks: each passes the stand-in on as the event.
  static void on_io(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t events,
                    void* event);
  static void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval* tv, void* event);
  static void on_defer(pa_mainloop_api*, pa_defer_event*, void* event);

  pa_mainloop_api api_;
  pa_mainloop_api* loop_;  // the real loop the events live on; null: none
  std::set<Event*> events_;
  bool released_ = false;
};

}  // namespace quorvel::pulse
