#include "base/sync.h"

namespace quorvel {

namespace {
thread_local BlockingHook* t_hook = nullptr;
}  // namespace

BlockingHook::Scope::Scope(BlockingHook* hook) noexcept : previous_(t_hook) { t_hook = hook; }
BlockingHook::Scope::~Scope() { t_hook = previous_; }

BlockingHook* BlockingHook::current() noexcept { return t_hook; }

void Mutex::lock_blocking() {
  BlockingHook* hook = t_hook;
  if (hook == nullptr) {
    mu_.lock();
    return;
  }
  hook->before_blocking();
  mu_.lock();
  try {
    hook->after_blocking();
  } catch (...) {  // the forced unwinding included, which goes on
    mu_.unlock();
    throw;
  }
}

}  // namespace quorvel
