// Event handlers and the list that dispatch reads without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/event.h"
#include "base/sync.h"

namespace quorvel {

// An owned callable receiving events. Called on whatever thread raises the
// event, possibly on several threads at once.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void operator()(const Event& event) const = 0;
};

template <typename F>
class FunctionHandler final : public EventHandler {
 public:
  explicit FunctionHandler(F f) : f_(std::move(f)) {}
  void operator()(const Event& event) const override { f_(event); }

 private:
  F f_;
};

template <typename F>
std::unique_ptr<EventHandler> make_handler(F f) {
  return std::make_unique<FunctionHandler<F>>(std::move(f));
}

// The handlers of one recorder, in registration order. Appending never waits
// for a reader: readers take a snapshot, a published run whose length they
// read once, so a handler appended while a dispatch runs elsewhere is not
// called for that event.
//
// Lock: mu_, a leaf, serialises appends; readers never take it.
class HandlerList {
 public:
  // A run of handlers as published when the snapshot was taken.
  struct Snapshot {
    const EventHandler* const* items = nullptr;
    std::size_t count = 0;
  };

  HandlerList() = default;
  HandlerList(const HandlerList&) = delete;
  HandlerList& operator=(const HandlerList&) = delete;
  // The handlers go first registered first, then the list.
  ~HandlerList();

  // Appends under mu_, in order.
  void append(std::vector<std::unique_ptr<EventHandler>> handlers) QV_EXCLUDES(mu_);
  Snapshot snapshot() const noexcept {
    const Block* block = published_.load(std::memory_order_acquire);
    return {block->items.get(), block->count.load(std::memory_order_acquire)};
  }
  std::size_t size() const noexcept { return snapshot().count; }

 private:
  // A published run of handler pointers. Slots [0, count) are immutable once
  // count covers them; an append writes slot `count` and then publishes
  // count + 1 (release). A full block is replaced by one twice its size;
  // replaced blocks stay alive until the list dies, so a dispatch that
  // loaded one may finish with it.
  struct Block {
    Block() = default;  // empty, holding nothing
    explicit Block(std::size_t cap)
        : capacity(cap), items(std::make_unique<const EventHandler*[]>(cap)) {}
    const std::size_t capacity = 0;
    std::unique_ptr<const EventHandler*[]> items;
    std::atomic<std::size_t> count{0};
  };

  Mutex mu_;
  std::vector<std::unique_ptr<EventHandler>> owned_ QV_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Block>> blocks_ QV_GUARDED_BY(mu_);
  // What is published before the first append, so that a reader never
  // checks for none.
  const Block empty_{};
  // The newest of blocks_, or empty_ before the first append. Read without
  // a lock.
  std::atomic<const Block*> published_{&empty_};
};

}  // namespace quorvel
