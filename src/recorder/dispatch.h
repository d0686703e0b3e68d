// Dispatch: calling a recorder's handlers, registering during a dispatch,
// and the close fence that lets close() wait for dispatches in flight.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/event.h"
#include "recorder/handlers.h"

namespace quorvel {

// Whether a dispatcher is closed, and which dispatches are in flight on it.
//
// An outermost dispatch of a thread on the dispatcher is marked in the
// thread's own slot (one store on a cache line no other thread writes), or,
// when the thread already dispatches on another dispatcher further down its
// stack, in a shared counter. The mark is made before closed() is read, and
// close() sets the flag before it reads the marks, both sequentially
// consistent: either the dispatch sees the flag and calls nothing, or
// close() sees the mark and waits for it.
//
// Lock: mu_, a leaf, held only by close()'s wait and by a dispatch that
// leaves a closed fence, to wake it.
class DispatchFence {
 public:
  // A thread's mark. Slots are never freed: a thread's slot is handed to a
  // later thread once it ends, and close() walks them without a lock.
  struct Slot;

  // What a thread keeps for dispatch, in one thread-local object reached
  // once per dispatch (in a module loaded at run time each reach of a
  // thread-local is a call).
  struct ThreadState {
    void* top_frame = nullptr;  // the innermost dispatch frame
    Slot* slot = nullptr;       // taken at the thread's first dispatch
    bool slot_returned = false; // the thread is ending
  };
  static ThreadState& this_thread() noexcept;

  DispatchFence() = default;
  DispatchFence(const DispatchFence&) = delete;
  DispatchFence& operator=(const DispatchFence&) = delete;

  // Where an outermost dispatch was marked.
  enum class Entry : unsigned char { refused, slot, shared };

  // Marks an outermost dispatch of this thread. `refused` when closed; then
  // nothing is marked and nothing may be dispatched.
  [[gnu::always_inline]] inline Entry enter(ThreadState& thread) noexcept;
  // Removes the mark of an entry that was not refused.
  [[gnu::always_inline]] inline void leave(Entry entry, ThreadState& thread) noexcept;
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // Sets the flag, then waits for every marked dispatch except this thread's
  // own (`own`: the calling thread is inside an outermost dispatch on this
  // fence), with the thread's BlockingHook around the wait.
  void close(bool own);

 private:
  // enter() where the thread's slot is not taken yet or holds another
  // fence's mark.
  [[gnu::cold, gnu::noinline]] Entry enter_elsewhere(ThreadState& thread) noexcept;
  [[gnu::cold, gnu::noinline]] void leave_shared() noexcept;
  [[gnu::cold, gnu::noinline]] void wake() noexcept;
  // Whether a mark other than the calling thread's own (see close()) is
  // still present.
  bool others_marked(bool own, const ThreadState& thread) const noexcept;

  std::atomic<bool> closed_{false};
  // Outermost dispatches whose thread's slot was taken by another fence.
  std::atomic<int> overflow_{0};
  std::mutex mu_;
  std::condition_variable left_;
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
  // After close(), calls nothing.
  void emit(const Event& event);
  // No handler is called any more: waits for dispatches in progress on
  // other threads (not for one on this thread). Called inside a dispatch on
  // this thread, `keep` is held until that thread's outermost dispatch
  // ends: the owner may be released by the caller meanwhile.
  void close(std::shared_ptr<const void> keep);
  bool closed() const noexcept { return fence_.closed(); }
  std::size_t handler_count() const noexcept { return handlers_.size(); }

 private:
  class Frame;

  HandlerList handlers_;
  DispatchFence fence_;
};

}  // namespace quorvel
