// The monitor a recorder runs, and the process that started it.
#pragma once

#include <unistd.h>

#include <memory>
#include <optional>
#include <sys/types.h>

#include "monitor/monitor.h"
#include "base/error.h"
#include "base/sync.h"

namespace quorvel {

// Lock: mu_, taken before the meeting state's lock (start() numbers the new
// monitor's reports under both) and before the Monitor's own.
class MonitorSlot {
 public:
  // The slot's monitor; `forked` when this process did not start it: a
  // forked child, where its threads, and whoever held its locks at the
  // fork, do not exist.
  struct Held {
    std::shared_ptr<Monitor> monitor;
    bool forked = false;
  };

  MonitorSlot() = default;
  MonitorSlot(const MonitorSlot&) = delete;
  MonitorSlot& operator=(const MonitorSlot&) = delete;

  // Empties the slot.
  Held take() QV_EXCLUDES(mu_);
  // A copy of the slot.
  Held peek() const QV_EXCLUDES(mu_);
  bool occupied() const QV_EXCLUDES(mu_);

  // When the slot is empty: `make(monitor)` under mu_, and on success the
  // monitor it made goes in the slot. Empty when the slot was filled.
  template <typename Make>
  std::optional<Status> fill_if_empty(Make&& make) QV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (monitor_) return std::nullopt;
    std::shared_ptr<Monitor> monitor;
    if (Status status = make(monitor); !status.ok()) return status;
    monitor_ = std::move(monitor);
    pid_ = ::getpid();
    return Status{};
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<Monitor> monitor_ QV_GUARDED_BY(mu_);
  pid_t pid_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace quorvel
