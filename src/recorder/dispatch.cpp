#include "recorder/dispatch.h"

#include "base/log.h"
#include "base/sync.h"

namespace quorvel {

// ---------------------------------------------------------------------------
// The fence

void DispatchFence::wake() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  left_.notify_all();
}

void DispatchFence::close(bool own, bool inside_other) {
  closed_.store(true, std::memory_order_seq_cst);
  if (!own && dispatching_.load(std::memory_order_seq_cst) == 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kInsideWait;
  block_with_hook([&] {
    std::unique_lock<std::mutex> lock(mu_);
    if (own) {
      // Counted among the dispatches that wait here, for the others that
      // wait here too.
      ++closing_inside_;
      left_.notify_all();
    }
    // A dispatch counted is either one that may still call a handler, or
    // one of those waiting here (this thread's own among them).
    const auto done = [&] {
      return dispatching_.load(std::memory_order_seq_cst) <= (own ? closing_inside_ : 0);
    };
    const bool ended = inside_other ? left_.wait_until(lock, deadline, done)
                                    : (left_.wait(lock, done), true);
    if (own) --closing_inside_;
    return ended;
  });
}

// ---------------------------------------------------------------------------
// Dispatch frames
//
// Each dispatch pushes a frame on a per-thread stack. A registration made
// while the calling thread dispatches on the same dispatcher goes to the
// outermost such frame and is appended when that frame is popped.

namespace {
// The innermost dispatch frame of this thread, or null.
thread_local void* top_frame = nullptr;
}  // namespace

class Dispatcher::Frame {
 public:
  // Pushes the frame on `top`, this thread's top_frame (reached once per
  // dispatch: in a module loaded at run time each reach of a thread-local
  // is a call). `counted`: the dispatch is counted on the fence, whose
  // count the caller leaves after this frame is popped.
  Frame(Dispatcher& dispatcher, void*& top, bool counted) noexcept
      : top_(top), dispatcher_(dispatcher), outer_(static_cast<Frame*>(top)), counted_(counted) {
    top = this;
  }

  ~Frame() {
    top_ = outer_;
    if (deferred_ != nullptr) [[unlikely]] {
      dispatcher_.handlers_.append(std::move(*deferred_));
    }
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
    return find_outermost(static_cast<Frame*>(top_frame), dispatcher);
  }

  void defer(std::unique_ptr<EventHandler> handler) {
    if (deferred_ == nullptr) deferred_ = std::make_unique<std::vector<std::unique_ptr<EventHandler>>>();
    deferred_->push_back(std::move(handler));
  }

  // Whether a frame from `top` down dispatches on another dispatcher than
  // `dispatcher`.
  static bool has_other_below(const Frame* top, const Dispatcher& dispatcher) noexcept {
    for (const Frame* f = top; f != nullptr; f = f->outer_) {
      if (&f->dispatcher_ != &dispatcher) return true;
    }
    return false;
  }

 private:
  void*& top_;
  Dispatcher& dispatcher_;
  Frame* const outer_;
  const bool counted_;
  // Registrations deferred to this frame's end; made on the first one, as
  // most dispatches have none.
  std::unique_ptr<std::vector<std::unique_ptr<EventHandler>>> deferred_;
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

[[gnu::always_inline]] inline void Dispatcher::call_handlers(const Event& event) {
  QV_LOG(Info, log::describe(event));
  const HandlerList::Snapshot handlers = handlers_.snapshot();
  for (std::size_t i = 0; i < handlers.count; ++i) {
    if (fence_.closed()) return;  // closed by a handler
    (*handlers.items[i])(event);
  }
}

void Dispatcher::dispatch(const Event& event, const void* owner,
                          std::shared_ptr<const void> (*keep)(const void*)) {
  void*& top = top_frame;
  Frame* const outer = static_cast<Frame*>(top);
  if (keep != nullptr && (outer == nullptr || Frame::find_outermost(outer, *this) == nullptr)) {
    // The thread's outermost dispatch here: it holds the owner and is
    // counted on the fence until its frame is popped (and its deferred
    // registrations appended).
    const std::shared_ptr<const void> kept = keep(owner);
    if (!fence_.enter()) return;
    const struct Leave {
      DispatchFence& fence;
      ~Leave() { fence.leave(); }
    } leave{fence_};
    Frame frame(*this, top, true);
    call_handlers(event);
    return;
  }
  Frame frame(*this, top, false);
  call_handlers(event);
}

void Dispatcher::close() {
  const Frame* own = Frame::outermost_for(*this);
  // Inside a dispatch of another dispatcher: the frames below this
  // dispatcher's outermost one, or any frame when it has none here.
  const Frame* top = static_cast<const Frame*>(top_frame);
  fence_.close(own != nullptr && own->counted(),
               top != nullptr && Frame::has_other_below(top, *this));
}

}  // namespace quorvel
