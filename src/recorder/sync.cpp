#include "recorder/sync.h"

namespace quorvel {

namespace {
thread_local BlockingHook* t_hook = nullptr;
}  // namespace

BlockingHook::Scope::Scope(BlockingHook* hook) noexcept : previous_(t_hook) { t_hook = hook; }
BlockingHook::Scope::~Scope() { t_hook = previous_; }

namespace sync_detail {
BlockingWait::BlockingWait() noexcept : hook_(t_hook) {
  if (hook_ != nullptr) hook_->before_blocking();
}
BlockingWait::~BlockingWait() {
  if (hook_ != nullptr) hook_->after_blocking();
}
}  // namespace sync_detail

}  // namespace quorvel
