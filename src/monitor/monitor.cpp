#include "monitor/monitor.h"

#include <atomic>
#include <cxxabi.h>
#include <thread>
#include <utility>

#include "monitor/pulse/platform.h"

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

std::shared_ptr<Monitor> Monitor::create() {
  return std::make_shared<Monitor>(Token{});
}

Monitor::Monitor(Token) : platform_(std::make_shared<pulse::PlatformLink>()) {}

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
  MutexLock lock(mu_);
  running_.store(false, std::memory_order_release);
}

bool Monitor::running() const {
  MutexLock lock(mu_);
  return running_.load(std::memory_order_relaxed);
}

std::size_t Monitor::callback_count() const {
  MutexLock lock(mu_);
  return callbacks_.size();
}

bool Monitor::record(RecordingRequest request) {
  return platform_->post([request = std::move(request)](pulse::Platform& platform) mutable {
    platform.start_recording(std::move(request));
  });
}

void Monitor::stop_capture(std::uint64_t generation, CapturePart part) {
  // Refused only when the thread is gone or disconnected, and then it has
  // ended the recording itself.
  platform_->post([generation, part](pulse::Platform& platform) {
    platform.stop_capture(generation, part);
  });
}

void Monitor::report(MonitorEvent event) {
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
  // An internal fault here ends only this thread. Forced unwinding (thread
  // cancellation) must pass through.
  try {
    // Only one thread of a monitor runs the platform; a second one (a start
    // before the old thread's last check) just polls beside it.
    // A monitor already stopped when its thread comes up never connects:
    // the connection's set-up costs far more than the poll, and a host that
    // starts and stops in a tight loop would otherwise pile up threads busy
    // connecting for nothing.
    Monitor* monitor = self.get();
    std::unique_ptr<pulse::Platform> platform;
    if (self->running_.load(std::memory_order_acquire)) {
      platform = pulse::Platform::attach(
          self->platform_, [monitor](MonitorEvent event) { monitor->report(std::move(event)); });
    }
    for (;;) {
      if (platform) {
        platform->run_until(pulse::Clock::now() + kPollInterval);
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
  }
  // The thread's reference goes before its count does (the token lives in
  // the thread's closure), so whoever sees the count drop also sees what the
  // monitor held released.
  self.reset();
}

}  // namespace quorvel
