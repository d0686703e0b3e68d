// Dispatch: calling a recorder's handlers, registering during a dispatch,
// and the close fence that lets close() wait for dispatches in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/event.h"
#include "base/log.h"
#include "recorder/handlers.h"

namespace quorvel {

// Whether a dispatcher is closed, and how many outermost dispatches are in
// flight on it.
//
// An outermost dispatch of a thread on the dispatcher (but a held one, see
// Dispatcher::emit_held) raises a shared counter before it reads the flag,
// and close() sets the flag before it reads the counter, both sequentially
// consistent: either the dispatch sees the flag and calls nothing, or
// close() sees it counted and waits for it.
// A dispatch leaving a closed fence wakes close() under mu_, so the wake-up
// cannot fall between close()'s look at the counter and its wait.
//
// Two handlers on two threads may both close their recorder: each waits
// only for dispatches that are not themselves waiting in close(), or they
// would wait for each other forever. And a close() from inside a dispatch
// of another recorder waits at most kInsideWait, so that two recorders
// closing each other from their handlers cannot wait for each other forever
// (the cycle of two dispatches, each waiting for the other's end).
//
// Lock: mu_, a leaf, held only by close()'s wait and by a dispatch that
// leaves a closed fence, to wake it.
class DispatchFence {
 public:
  // The longest close() waits when called from inside a dispatch of
  // another recorder (the same bound as a monitor's stop() there).
  static constexpr std::chrono::seconds kInsideWait{5};

  DispatchFence() = default;
  DispatchFence(const DispatchFence&) = delete;
  DispatchFence& operator=(const DispatchFence&) = delete;

  // Counts an outermost dispatch of this thread. False when closed; then
  // nothing is counted and nothing may be dispatched.
  bool enter() noexcept {
    dispatching_.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) [[likely]] return true;
    leave();
    return false;
  }
  // Removes the count of an entry that was admitted.
  void leave() noexcept {
    dispatching_.fetch_sub(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) [[unlikely]] wake();
  }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // Sets the flag, then waits until no dispatch is counted except this
  // thread's own (`own`: the calling thread is inside an outermost dispatch
  // on this fence) and those of other threads waiting in close() from
  // inside theirs, with the thread's BlockingHook around the wait; for at
  // most kInsideWait when `inside_other` (the thread is inside a dispatch on
  // another fence).
  void close(bool own, bool inside_other);

 private:
  [[gnu::cold, gnu::noinline]] void wake() noexcept;

  std::atomic<bool> closed_{false};
  std::atomic<int> dispatching_{0};
  std::mutex mu_;
  std::condition_variable left_;
  // Threads waiting in close() from inside their counted dispatch.
  int closing_inside_ = 0;  // guarded by mu_
};

// The handlers of a recorder and their dispatch.
//
// Registration from inside a dispatch on the same dispatcher and thread is
// deferred until that thread's outermost dispatch on it ends; then the
// deferred handlers are appended in call order. So a handler never sees the
// effect of its own registration within the event (or the events nested in
// it) that it is handling.
class Dispatcher {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void on(std::unique_ptr<EventHandler> handler);
  // Calls every handler in registration order on this thread. A failure
  // that escapes a handler propagates; later handlers miss that event.
  // After close(), calls nothing. The thread's outermost dispatch on this
  // dispatcher holds a reference to `owner` (the object that holds the
  // dispatcher) until it ends: a handler may release the owner's last other
  // reference (close and free a face's handle) while the dispatch goes on.
  template <typename Owner>
  void emit(const Event& event, const Owner& owner) {
    if (fence_.closed()) return;
    dispatch(event, &owner, [](const void* o) -> std::shared_ptr<const void> {
      return static_cast<const Owner*>(o)->shared_from_this();
    });
  }
  // As emit(), for a caller that holds a reference to the owner until the
  // call returns (a face's method on an object that owns the recorder for
  // its whole life) and that never closes the dispatcher (a face whose
  // object lets its recorder go by dropping it). The dispatch takes no
  // reference and is not counted on the fence: with no close() to wait for
  // it, the count would be two locked operations per event for nothing.
  // Nested dispatches on this dispatcher in its handlers are not counted
  // either, as in any dispatch.
  // Inline: with one handler, a call of its own was a tenth of the cost of
  // the method that raises the event.
  void emit_held(const Event& event);
  // No handler is called any more: waits for dispatches in progress on
  // other threads (not for one on this thread, nor for one whose thread
  // waits in close() too; for at most DispatchFence::kInsideWait when this
  // thread is inside a dispatch of another dispatcher).
  void close();
  bool closed() const noexcept { return fence_.closed(); }
  std::size_t handler_count() const noexcept { return handlers_.size(); }

 private:
  class Frame;

  // emit() past its first look at the flag; `keep(owner)` makes the
  // owner's reference for an outermost dispatch, which is counted on the
  // fence.
  void dispatch(const Event& event, const void* owner,
                std::shared_ptr<const void> (*keep)(const void*));
  // The handlers of the snapshot taken now, until the fence closes.
  void call_handlers(const Event& event);
  // The log's record of a dispatched event; apart, so that a dispatch inlined
  // in its caller carries none of it.
  [[gnu::cold, gnu::noinline]] static void log_event(const Event& event) noexcept;

  HandlerList handlers_;
  DispatchFence fence_;
};

namespace detail {
// The innermost dispatch frame of this thread, or null. constinit, so that a
// reach from another file is the thread-local itself, not a call to the
// wrapper that would initialise it. initial-exec, so that a reach is one load
// from the thread's block, not a call to the dynamic linker: every dispatch
// reaches it twice. A library loaded at run time then takes its thread-locals
// from the static block's reserve, which the C library keeps for such
// libraries; each face's are a few dozen bytes.
extern constinit thread_local void* t_top_frame [[gnu::tls_model("initial-exec")]];
}  // namespace detail

// Each dispatch pushes a frame on a per-thread stack. A registration made
// while the calling thread dispatches on the same dispatcher goes to the
// outermost such frame and is appended when that frame is popped.
class Dispatcher::Frame {
 public:
  // Pushes the frame. `counted`: the dispatch is counted on the fence, whose
  // count the caller leaves after this frame is popped.
  Frame(Dispatcher& dispatcher, bool counted) noexcept
      : dispatcher_(dispatcher),
        outer_(static_cast<Frame*>(detail::t_top_frame)),
        counted_(counted) {
    detail::t_top_frame = this;
  }

  ~Frame() {
    detail::t_top_frame = outer_;
    if (deferred_ != nullptr) [[unlikely]] append_deferred();
  }

  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Whether this frame's dispatch is counted on the fence.
  bool counted() const noexcept { return counted_; }

  // The outermost frame on `dispatcher` from `top` down, or null.
  static Frame* find_outermost(Frame* top, const Dispatcher& dispatcher) noexcept {
    Frame* found = nullptr;
    for (Frame* f = top; f != nullptr; f = f->outer_) {
      if (&f->dispatcher_ == &dispatcher) found = f;
    }
    return found;
  }

  // The outermost frame of this thread dispatching on `dispatcher`, or null.
  static Frame* outermost_for(const Dispatcher& dispatcher) noexcept {
    return find_outermost(static_cast<Frame*>(detail::t_top_frame), dispatcher);
  }

  void defer(std::unique_ptr<EventHandler> handler);

  // Whether a frame from `top` down dispatches on another dispatcher than
  // `dispatcher`.
  static bool has_other_below(const Frame* top, const Dispatcher& dispatcher) noexcept {
    for (const Frame* f = top; f != nullptr; f = f->outer_) {
      if (&f->dispatcher_ != &dispatcher) return true;
    }
    return false;
  }

 private:
  using Deferred = std::vector<std::unique_ptr<EventHandler>>;

  // Appends the deferred registrations, in call order.
  [[gnu::cold, gnu::noinline]] void append_deferred();

  Dispatcher& dispatcher_;
  Frame* const outer_;
  const bool counted_;
  // Registrations deferred to this frame's end; made on the first one, as
  // most dispatches have none.
  std::unique_ptr<Deferred> deferred_;
};

[[gnu::always_inline]] inline void Dispatcher::call_handlers(const Event& event) {
  if (log::enabled(log::Level::Info)) [[unlikely]] log_event(event);
  const HandlerList::Snapshot handlers = handlers_.snapshot();
  if (handlers.count == 0) return;
  const EventHandler* const* handler = handlers.items;
  const EventHandler* const* const end = handler + handlers.count;
  // Every caller has seen the fence open just before: it is looked at again
  // only between handlers, which may close it.
  (**handler)(event);
  while (++handler != end) {
    if (fence_.closed()) return;
    (**handler)(event);
  }
}

inline void Dispatcher::emit_held(const Event& event) {
  if (fence_.closed()) return;
  Frame frame(*this, false);
  call_handlers(event);
}

}  // namespace quorvel
