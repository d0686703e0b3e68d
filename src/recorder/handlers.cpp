#include "recorder/handlers.h"

namespace quorvel {

HandlerList::~HandlerList() {
  MutexLock lock(mu_);
  for (auto& handler : owned_) handler.reset();
  owned_.clear();
  published_.store(&empty_, std::memory_order_relaxed);
  blocks_.clear();
}

void HandlerList::append(std::vector<std::unique_ptr<EventHandler>> handlers) {
  MutexLock lock(mu_);
  owned_.reserve(owned_.size() + handlers.size());
  for (auto& handler : handlers) {
    const Block* current = published_.load(std::memory_order_relaxed);
    const std::size_t count = current->count.load(std::memory_order_relaxed);
    if (count == current->capacity) {
      auto grown = std::make_unique<Block>(count == 0 ? 8 : 2 * count);
      for (std::size_t i = 0; i < count; ++i) grown->items[i] = current->items[i];
      grown->items[count] = handler.get();
      grown->count.store(count + 1, std::memory_order_relaxed);
      blocks_.push_back(std::move(grown));
      published_.store(blocks_.back().get(), std::memory_order_release);
    } else {
      // Only this thread writes the slot past `count`; readers see it once
      // the new count is published.
      auto* block = const_cast<Block*>(current);
      block->items[count] = handler.get();
      block->count.store(count + 1, std::memory_order_release);
    }
    owned_.push_back(std::move(handler));
  }
}

}  // namespace quorvel
