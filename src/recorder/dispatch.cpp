#include "recorder/dispatch.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "base/log.h"
#include "base/sync.h"

namespace quorvel {

// ---------------------------------------------------------------------------
// Per-thread slots

// A cache line each: a thread's mark is written by that thread alone.
struct alignas(64) DispatchFence::Slot {
  // The fence whose outermost dispatch this thread runs, or null.
  std::atomic<const DispatchFence*> fence{nullptr};
  std::atomic<bool> taken{false};
  Slot* next = nullptr;  // fixed before the slot is published
};

namespace {

using Slot = DispatchFence::Slot;

// Every slot ever made, newest first; never freed, as threads may dispatch
// past static destruction at exit. Walked without a lock, so a fork finds
// nothing held.
std::atomic<Slot*> all_slots{nullptr};

thread_local DispatchFence::ThreadState this_thread_state;

// Hands the thread's slot back when the thread ends.
struct SlotReturn {
  Slot* slot = nullptr;
  ~SlotReturn() {
    if (slot == nullptr) return;
    DispatchFence::ThreadState& thread = this_thread_state;
    thread.slot = nullptr;
    thread.slot_returned = true;
    slot->fence.store(nullptr, std::memory_order_relaxed);
    slot->taken.store(false, std::memory_order_release);
  }
};

// A free slot for this thread, or null when none can be had.
Slot* take_slot(DispatchFence::ThreadState& thread) noexcept {
  if (thread.slot_returned) return nullptr;
  Slot* slot = nullptr;
  for (Slot* s = all_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool taken = false;
    if (s->taken.compare_exchange_strong(taken, true, std::memory_order_acquire)) {
      slot = s;
      break;
    }
  }
  if (slot == nullptr) {
    slot = new (std::nothrow) Slot;
    if (slot == nullptr) return nullptr;
    slot->taken.store(true, std::memory_order_relaxed);
    Slot* head = all_slots.load(std::memory_order_relaxed);
    do {
      slot->next = head;
    } while (!all_slots.compare_exchange_weak(head, slot, std::memory_order_release,
                                              std::memory_order_relaxed));
  }
  thread_local SlotReturn give_back;
  give_back.slot = slot;
  thread.slot = slot;
  return slot;
}

}  // namespace

// ---------------------------------------------------------------------------
// The fence

DispatchFence::ThreadState& DispatchFence::this_thread() noexcept { return this_thread_state; }

// The common case inline: the thread's slot, taken before, is free.
inline DispatchFence::Entry DispatchFence::enter(ThreadState& thread) noexcept {
  Slot* slot = thread.slot;
  if (slot != nullptr && slot->fence.load(std::memory_order_relaxed) == nullptr) [[likely]] {
    slot->fence.store(this, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) [[likely]] return Entry::slot;
    leave(Entry::slot, thread);
    return Entry::refused;
  }
  return enter_elsewhere(thread);
}

DispatchFence::Entry DispatchFence::enter_elsewhere(ThreadState& thread) noexcept {
  Slot* slot = thread.slot;
  if (slot == nullptr) slot = take_slot(thread);
  if (slot != nullptr && slot->fence.load(std::memory_order_relaxed) == nullptr) {
    slot->fence.store(this, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) return Entry::slot;
    leave(Entry::slot, thread);
    return Entry::refused;
  }
  // The thread dispatches on another fence further down its stack.
  overflow_.fetch_add(1, std::memory_order_seq_cst);
  if (!closed_.load(std::memory_order_seq_cst)) return Entry::shared;
  leave_shared();
  return Entry::refused;
}

inline void DispatchFence::leave(Entry entry, ThreadState& thread) noexcept {
  if (entry == Entry::slot) [[likely]] {
    // A release store, no read-modify-write: close() may miss the wake-up
    // below for a mark it saw just before, so it also looks again on its own.
    thread.slot->fence.store(nullptr, std::memory_order_release);
    if (closed_.load(std::memory_order_acquire)) [[unlikely]] wake();
  } else if (entry == Entry::shared) {
    leave_shared();
  }
}

void DispatchFence::leave_shared() noexcept {
  overflow_.fetch_sub(1, std::memory_order_seq_cst);
  if (closed_.load(std::memory_order_seq_cst)) wake();
}

void DispatchFence::wake() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  left_.notify_all();
}

bool DispatchFence::others_marked(bool own, const ThreadState& thread) const noexcept {
  // The calling thread's own outermost dispatch is in its slot when the slot
  // holds this fence, in the shared counter otherwise.
  const Slot* own_slot = nullptr;
  if (own && thread.slot != nullptr && thread.slot->fence.load(std::memory_order_relaxed) == this) {
    own_slot = thread.slot;
  }
  const int own_shared = own && own_slot == nullptr ? 1 : 0;
  if (overflow_.load(std::memory_order_seq_cst) > own_shared) return true;
  for (const Slot* s = all_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s != own_slot && s->fence.load(std::memory_order_seq_cst) == this) return true;
  }
  return false;
}

void DispatchFence::close(bool own) {
  closed_.store(true, std::memory_order_seq_cst);
  const ThreadState& thread = this_thread_state;
  if (!others_marked(own, thread)) return;
  block_with_hook([&] {
    // Woken by a leaving dispatch, and looking again now and then for one
    // whose wake-up came before its mark was seen gone.
    constexpr std::chrono::milliseconds kLongestLook{16};
    std::chrono::milliseconds look{1};
    std::unique_lock<std::mutex> lock(mu_);
    while (others_marked(own, thread)) {
      left_.wait_for(lock, look);
      look = std::min(2 * look, kLongestLook);
    }
    return true;
  });
}

// ---------------------------------------------------------------------------
// Dispatch frames
//
// Each dispatch pushes a frame on a per-thread stack. A registration made
// while the calling thread dispatches on the same dispatcher goes to the
// outermost such frame and is appended when that frame is popped.

class Dispatcher::Frame {
 public:
  explicit Frame(Dispatcher& dispatcher) noexcept
      : thread_(DispatchFence::this_thread()),
        dispatcher_(dispatcher),
        outer_(static_cast<Frame*>(thread_.top_frame)),
        outermost_(find_outermost(outer_, dispatcher) == nullptr) {
    thread_.top_frame = this;
    if (outermost_) entry_ = dispatcher.fence_.enter(thread_);
  }

  ~Frame() {
    thread_.top_frame = outer_;
    if (!deferred_.empty()) dispatcher_.handlers_.append(std::move(deferred_));
    if (outermost_) dispatcher_.fence_.leave(entry_, thread_);
    // keep_ goes last, after the dispatcher's last use.
  }

  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Whether this frame may call handlers: nested in a dispatch that entered,
  // or the outermost one and entered the fence.
  bool admitted() const noexcept { return !outermost_ || entry_ != DispatchFence::Entry::refused; }

  // The outermost frame of this thread dispatching on `dispatcher`, or null.
  static Frame* outermost_for(const Dispatcher& dispatcher) noexcept {
    return find_outermost(static_cast<Frame*>(DispatchFence::this_thread().top_frame), dispatcher);
  }

  void defer(std::unique_ptr<EventHandler> handler) { deferred_.push_back(std::move(handler)); }
  void keep(std::shared_ptr<const void> owner) noexcept {
    if (!keep_) keep_ = std::move(owner);
  }

 private:
  static Frame* find_outermost(Frame* top, const Dispatcher& dispatcher) noexcept {
    Frame* found = nullptr;
    for (Frame* f = top; f != nullptr; f = f->outer_) {
      if (&f->dispatcher_ == &dispatcher) found = f;
    }
    return found;
  }

  std::shared_ptr<const void> keep_;  // first member: destroyed last
  DispatchFence::ThreadState& thread_;
  Dispatcher& dispatcher_;
  Frame* const outer_;
  const bool outermost_;
  DispatchFence::Entry entry_ = DispatchFence::Entry::refused;
  std::vector<std::unique_ptr<EventHandler>> deferred_;
};

// ---------------------------------------------------------------------------
// The dispatcher

void Dispatcher::on(std::unique_ptr<EventHandler> handler) {
  if (Frame* frame = Frame::outermost_for(*this)) {
    frame->defer(std::move(handler));
    return;
  }
  std::vector<std::unique_ptr<EventHandler>> one;
  one.push_back(std::move(handler));
  handlers_.append(std::move(one));
}

void Dispatcher::emit(const Event& event) {
  if (fence_.closed()) return;
  // The outermost frame of this thread on this dispatcher marks the
  // dispatch for close(); a close() from a handler hands it the owner's
  // reference, as the handler may then release the owner (free a face's
  // handle) while this dispatch goes on.
  Frame frame(*this);
  if (!frame.admitted()) return;
  QV_LOG(Info, log::describe(event));
  const HandlerList::Snapshot handlers = handlers_.snapshot();
  for (std::size_t i = 0; i < handlers.count; ++i) {
    if (fence_.closed()) return;  // closed by a handler
    (*handlers.items[i])(event);
  }
}

void Dispatcher::close(std::shared_ptr<const void> keep) {
  Frame* frame = Frame::outermost_for(*this);
  if (frame != nullptr) frame->keep(std::move(keep));
  fence_.close(frame != nullptr);
}

}  // namespace quorvel
