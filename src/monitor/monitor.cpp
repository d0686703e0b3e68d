#include "monitor/monitor.h"

#include <atomic>
#include <cxxabi.h>
#include <algorithm>
#include <exception>
#include <thread>
#include <utility>


namespace quorvel {

namespace {
// Trivially destructible, so a polling thread that outlives static
// destruction at process exit may still touch it.
std::atomic<int> g_live_polling_threads{0};

// Counts a polling thread from just before its creation to its very end, so
// the count is right as soon as start() returns.
class LiveThreadToken {
 public:
  LiveThreadToken() noexcept { g_live_polling_threads.fetch_add(1, std::memory_order_relaxed); }
  LiveThreadToken(LiveThreadToken&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}
  LiveThreadToken& operator=(LiveThreadToken&&) = delete;
  ~LiveThreadToken() {
    if (owns_) g_live_polling_threads.fetch_sub(1, std::memory_order_release);
  }

 private:
  bool owns_ = true;
};
}  // namespace

int internal::live_polling_threads() noexcept {
  return g_live_polling_threads.load(std::memory_order_acquire);
}

std::shared_ptr<Monitor> Monitor::create() { return create(make_platform_backend()); }

std::shared_ptr<Monitor> Monitor::create(std::shared_ptr<PlatformBackend> platform) {
  return std::make_shared<Monitor>(Token{}, std::move(platform));
}

Monitor::Monitor(Token, std::shared_ptr<PlatformBackend> platform)
    : platform_(std::move(platform)) {}

Monitor::~Monitor() {
  // Callbacks go first-registered first; the recorder's callback may hold the
  // recorder's last reference, so the recorder can be destroyed right here.
  std::vector<MonitorCallback> callbacks;
  {
    MutexLock lock(mu_);
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) callback.reset();
}

void Monitor::on(MonitorCallback callback) {
  MutexLock lock(mu_);
  callbacks_.push_back(std::move(callback));
}

Status Monitor::start() {
  {
    MutexLock lock(mu_);
    if (running_.load(std::memory_order_relaxed)) return RecorderError(error::AlreadyStarted{});
    running_.store(true, std::memory_order_release);
  }
  try {
    std::thread([self = shared_from_this(), token = LiveThreadToken()]() mutable {
      poll(std::move(self));
    }).detach();
  } catch (...) {
    MutexLock lock(mu_);
    running_.store(false, std::memory_order_release);
    throw;
  }
  return {};
}

void Monitor::stop() {
  {
    MutexLock lock(mu_);
    running_.store(false, std::memory_order_seq_cst);
  }
  // A report that passed its check before the store is in reporting_ by
  // now (the check and the entry share flight_mu_); one from this thread is
  // the caller's own, which it cannot wait for.
  const std::thread::id me = std::this_thread::get_id();
  block_with_hook([&] {
    std::unique_lock<std::mutex> lock(flight_mu_);
    flight_cv_.wait(lock, [&] {
      return std::all_of(reporting_.begin(), reporting_.end(),
                         [&](std::thread::id id) { return id == me; });
    });
    return true;
  });
}

bool Monitor::running() const {
  MutexLock lock(mu_);
  return running_.load(std::memory_order_relaxed);
}

std::size_t Monitor::callback_count() const {
  MutexLock lock(mu_);
  return callbacks_.size();
}

bool Monitor::record(RecordingRequest request) { return platform_->record(std::move(request)); }

void Monitor::finish_recording(std::uint64_t generation) { platform_->finish(generation); }

void Monitor::report(MonitorEvent event) {
  const std::thread::id me = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(flight_mu_);
    if (!running_.load(std::memory_order_seq_cst)) return;
    reporting_.push_back(me);
  }
  struct Landed {
    Monitor& monitor;
    std::thread::id id;
    ~Landed() {
      std::lock_guard<std::mutex> lock(monitor.flight_mu_);
      monitor.reporting_.erase(
          std::find(monitor.reporting_.begin(), monitor.reporting_.end(), id));
      monitor.flight_cv_.notify_all();
    }
  } landed{*this, me};
  std::vector<MonitorCallback> callbacks;
  {
    MutexLock lock(mu_);
    callbacks = callbacks_;
  }
  for (std::size_t i = 0; i < callbacks.size(); ++i) {
    if (i + 1 == callbacks.size()) {
      (*callbacks[i])(std::move(event));
    } else {
      (*callbacks[i])(event);
    }
  }
}

void Monitor::poll(std::shared_ptr<Monitor> self) {
  // An internal fault here ends only this thread, and is reported.
  // Forced unwinding (thread cancellation) must pass through.
  try {
    // Only one thread of a monitor runs the platform; a second one (a start
    // before the old thread's last check) just polls beside it.
    // A monitor already stopped when its thread comes up never connects:
    // the connection's set-up costs far more than the poll, and a host that
    // starts and stops in a tight loop would otherwise pile up threads busy
    // connecting for nothing.
    Monitor* monitor = self.get();
    std::unique_ptr<PlatformLoop> platform;
    if (self->running_.load(std::memory_order_acquire)) {
      platform = self->platform_->attach(
          [monitor](MonitorEvent event) { monitor->report(std::move(event)); });
    }
    for (;;) {
      if (platform) {
        platform->run_until(PlatformClock::now() + kPollInterval);
      } else {
        std::this_thread::sleep_for(kPollInterval);
      }
      if (!self->running_.load(std::memory_order_acquire)) break;
    }
    // Ends what the platform still runs (a recording the stop ended) on
    // this thread, before the monitor goes.
    if (platform) platform->shut_down();
    platform.reset();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    self->failed(std::current_exception());
  }
  // The thread's reference goes before its count does (the token lives in
  // the thread's closure), so whoever sees the count drop also sees what the
  // monitor held released.
  self.reset();
}

void Monitor::failed(std::exception_ptr fault) {
  try {
    MonitorEvent event{MonitorEventKind::Failed, {}, 0, std::nullopt, {}};
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      event.message = std::string("meeting monitor stopped: ") + e.what();
    } catch (...) {
      event.message = "meeting monitor stopped: internal error";
    }
    // Reported while still counted as running, so that the report is not
    // fenced off; then the monitor is stopped for good.
    report(std::move(event));
    MutexLock lock(mu_);
    running_.store(false, std::memory_order_seq_cst);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A handler's failure, or no memory for the report: nothing more to do.
  }
}

}  // namespace quorvel
