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

namespace detail {
constinit thread_local void* t_top_frame [[gnu::tls_model("initial-exec")]] = nullptr;
}  // namespace detail

void Dispatcher::Frame::defer(std::unique_ptr<EventHandler> handler) {
  if (deferred_ == nullptr) deferred_ = std::make_unique<Deferred>();
  deferred_->push_back(std::move(handler));
}

void Dispatcher::Frame::append_deferred() { dispatcher_.handlers_.append(std::move(*deferred_)); }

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

void Dispatcher::dispatch(const Event& event, const void* owner,
                          std::shared_ptr<const void> (*keep)(const void*)) {
  Frame* const outer = static_cast<Frame*>(detail::t_top_frame);
  if (outer == nullptr || Frame::find_outermost(outer, *this) == nullptr) {
    // The thread's outermost dispatch here: it holds the owner and is
    // counted on the fence until its frame is popped (and its deferred
    // registrations appended).
    const std::shared_ptr<const void> kept = keep(owner);
    if (!fence_.enter()) return;
    const struct Leave {
      DispatchFence& fence;
      ~Leave() { fence.leave(); }
    } leave{fence_};
    Frame frame(*this, true);
    call_handlers(event);
    return;
  }
  Frame frame(*this, false);
  call_handlers(event);
}

void Dispatcher::log_event(const Event& event) noexcept {
  QV_LOG(Info, log::describe(event));
}

void Dispatcher::close() {
  const Frame* own = Frame::outermost_for(*this);
  // Inside a dispatch of another dispatcher: the frames below this
  // dispatcher's outermost one, or any frame when it has none here.
  const Frame* top = static_cast<const Frame*>(detail::t_top_frame);
  fence_.close(own != nullptr && own->counted(),
               top != nullptr && Frame::has_other_below(top, *this));
}

}  // namespace quorvel
