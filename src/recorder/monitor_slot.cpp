#include "recorder/monitor_slot.h"

#include <utility>

namespace quorvel {

MonitorSlot::Held MonitorSlot::take() {
  MutexLock lock(mu_);
  const bool forked = monitor_ && pid_ != ::getpid();
  return Held{std::move(monitor_), forked};
}

MonitorSlot::Held MonitorSlot::peek() const {
  MutexLock lock(mu_);
  return Held{monitor_, monitor_ && pid_ != ::getpid()};
}

bool MonitorSlot::occupied() const {
  MutexLock lock(mu_);
  return monitor_ != nullptr;
}

}  // namespace quorvel
