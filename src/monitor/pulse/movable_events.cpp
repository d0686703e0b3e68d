#include "monitor/pulse/movable_events.h"

#include <new>
#include <utility>

namespace quorvel::pulse {

// One stand-in, of any of the three kinds: what was asked of it, and its
// real event on the current loop, if any.
struct MovableEvents::Event {
  enum class Kind { Io, Time, Defer };

  Kind kind;
  MovableEvents* owner;
  void* userdata;

  // Io: the descriptor and what is waited for on it.
  int fd = -1;
  pa_io_event_flags_t flags = PA_IO_EVENT_NULL;
  pa_io_event_cb_t io_cb = nullptr;
  pa_io_event_destroy_cb_t io_destroy = nullptr;
  pa_io_event* io = nullptr;

  // Time: the deadline, as libpulse gave it (its clock flag included), while
  // armed. A real loop disarms a time event as it fires it.
  bool armed = false;
  timeval deadline{};
  pa_time_event_cb_t time_cb = nullptr;
  pa_time_event_destroy_cb_t time_destroy = nullptr;
  pa_time_event* time = nullptr;

  // Defer: enabled from the start, as a real loop's are.
  bool enabled = true;
  pa_defer_event_cb_t defer_cb = nullptr;
  pa_defer_event_destroy_cb_t defer_destroy = nullptr;
  pa_defer_event* defer = nullptr;

  Event(Kind k, MovableEvents* o, void* u) noexcept : kind(k), owner(o), userdata(u) {}
};

namespace {

template <typename To, typename From>
To* cast(From* from) noexcept {
  return reinterpret_cast<To*>(from);
}

}  // namespace

MovableEvents* MovableEvents::make(pa_mainloop_api* loop) {
  return new (std::nothrow) MovableEvents(loop);
}

MovableEvents::MovableEvents(pa_mainloop_api* loop) noexcept : loop_(loop) {
  api_.userdata = this;
  api_.io_new = &MovableEvents::io_new;
  api_.io_enable = &MovableEvents::io_enable;
  api_.io_free = &MovableEvents::free_event<pa_io_event>;
  api_.io_set_destroy = &MovableEvents::io_set_destroy;
  api_.time_new = &MovableEvents::time_new;
  api_.time_restart = &MovableEvents::time_restart;
  api_.time_free = &MovableEvents::free_event<pa_time_event>;
  api_.time_set_destroy = &MovableEvents::time_set_destroy;
  api_.defer_new = &MovableEvents::defer_new;
  api_.defer_enable = &MovableEvents::defer_enable;
  api_.defer_free = &MovableEvents::free_event<pa_defer_event>;
  api_.defer_set_destroy = &MovableEvents::defer_set_destroy;
  api_.quit = &MovableEvents::quit;
}

MovableEvents& MovableEvents::of(pa_mainloop_api* api) noexcept {
  return *static_cast<MovableEvents*>(api->userdata);
}

void MovableEvents::move_to(pa_mainloop_api* loop) noexcept {
  for (Event* event : events_) detach(*event);
  loop_ = loop;
  for (Event* event : events_) attach(*event);
}

void MovableEvents::release() noexcept {
  released_ = true;
  if (events_.empty()) delete this;
}

void MovableEvents::attach(Event& event) noexcept {
  if (loop_ == nullptr) return;
  switch (event.kind) {
    case Event::Kind::Io:
      event.io = loop_->io_new(loop_, event.fd, event.flags, &MovableEvents::on_io, &event);
      break;
    case Event::Kind::Time:
      event.time = loop_->time_new(loop_, event.armed ? &event.deadline : nullptr,
                                   &MovableEvents::on_time, &event);
      break;
    case Event::Kind::Defer:
      event.defer = loop_->defer_new(loop_, &MovableEvents::on_defer, &event);
      if (event.defer != nullptr && !event.enabled) loop_->defer_enable(event.defer, 0);
      break;
  }
}

void MovableEvents::detach(Event& event) noexcept {
  if (loop_ == nullptr) return;
  // No destroy callback was set on the real events: theirs is the user's,
  // called once, when the user frees the stand-in.
  if (event.io != nullptr) loop_->io_free(std::exchange(event.io, nullptr));
  if (event.time != nullptr) loop_->time_free(std::exchange(event.time, nullptr));
  if (event.defer != nullptr) loop_->defer_free(std::exchange(event.defer, nullptr));
}

MovableEvents::Event* MovableEvents::add(Event* event) noexcept {
  if (event == nullptr) return nullptr;
  events_.insert(event);
  attach(*event);
  return event;
}

template <typename E>
void MovableEvents::free_event(E* e) {
  Event* event = cast<Event>(e);
  event->owner->forget(event);
}

void MovableEvents::forget(Event* event) noexcept {
  detach(*event);
  switch (event->kind) {
    case Event::Kind::Io:
      if (event->io_destroy != nullptr)
        event->io_destroy(&api_, cast<pa_io_event>(event), event->userdata);
      break;
    case Event::Kind::Time:
      if (event->time_destroy != nullptr)
        event->time_destroy(&api_, cast<pa_time_event>(event), event->userdata);
      break;
    case Event::Kind::Defer:
      if (event->defer_destroy != nullptr)
        event->defer_destroy(&api_, cast<pa_defer_event>(event), event->userdata);
      break;
  }
  events_.erase(event);
  delete event;
  if (released_ && events_.empty()) delete this;
}

// --- the interface ---------------------------------------------------------

pa_io_event* MovableEvents::io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                                   pa_io_event_cb_t cb, void* userdata) {
  MovableEvents& self = of(api);
  auto* event = new (std::nothrow) Event(Event::Kind::Io, &self, userdata);
  if (event == nullptr) return nullptr;
  event->fd = fd;
  event->flags = events;
  event->io_cb = cb;
  return cast<pa_io_event>(self.add(event));
}

void MovableEvents::io_enable(pa_io_event* e, pa_io_event_flags_t events) {
  Event* event = cast<Event>(e);
  event->flags = events;
  if (event->io != nullptr) event->owner->loop_->io_enable(event->io, events);
}

void MovableEvents::io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) {
  cast<Event>(e)->io_destroy = cb;
}

pa_time_event* MovableEvents::time_new(pa_mainloop_api* api, const struct timeval* tv,
                                       pa_time_event_cb_t cb, void* userdata) {
  MovableEvents& self = of(api);
  auto* event = new (std::nothrow) Event(Event::Kind::Time, &self, userdata);
  if (event == nullptr) return nullptr;
  event->armed = tv != nullptr;
  if (tv != nullptr) event->deadline = *tv;
  event->time_cb = cb;
  return cast<pa_time_event>(self.add(event));
}

void MovableEvents::time_restart(pa_time_event* e, const struct timeval* tv) {
  Event* event = cast<Event>(e);
  event->armed = tv != nullptr;
  if (tv != nullptr) event->deadline = *tv;
  if (event->time != nullptr) event->owner->loop_->time_restart(event->time, tv);
}

void MovableEvents::time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) {
  cast<Event>(e)->time_destroy = cb;
}

pa_defer_event* MovableEvents::defer_new(pa_mainloop_api* api, pa_defer_event_cb_t cb,
                                         void* userdata) {
  MovableEvents& self = of(api);
  auto* event = new (std::nothrow) Event(Event::Kind::Defer, &self, userdata);
  if (event == nullptr) return nullptr;
  event->defer_cb = cb;
  return cast<pa_defer_event>(self.add(event));
}

void MovableEvents::defer_enable(pa_defer_event* e, int b) {
  Event* event = cast<Event>(e);
  event->enabled = b != 0;
  if (event->defer != nullptr) event->owner->loop_->defer_enable(event->defer, b);
}

void MovableEvents::defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) {
  cast<Event>(e)->defer_destroy = cb;
}

void MovableEvents::quit(pa_mainloop_api* api, int retval) {
  MovableEvents& self = of(api);
  if (self.loop_ != nullptr) self.loop_->quit(self.loop_, retval);
}

// --- the real loops' callbacks --------------------------------------------------

void MovableEvents::on_io(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t events,
                          void* e) {
  Event* event = static_cast<Event*>(e);
  event->io_cb(&event->owner->api_, cast<pa_io_event>(event), fd, events, event->userdata);
}

void MovableEvents::on_time(pa_mainloop_api*, pa_time_event*, const struct timeval* tv,
                            void* e) {
  Event* event = static_cast<Event*>(e);
  event->armed = false;  // as the real loop has just disarmed its event
  event->time_cb(&event->owner->api_, cast<pa_time_event>(event), tv, event->userdata);
}

void MovableEvents::on_defer(pa_mainloop_api*, pa_defer_event*, void* e) {
  Event* event = static_cast<Event*>(e);
  event->defer_cb(&event->owner->api_, cast<pa_defer_event>(event), event->userdata);
}

}  // namespace quorvel::pulse
