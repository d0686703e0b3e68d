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

// The dispatch thread of the calling thread's monitor, if it is one.
thread_local const Monitor* t_dispatching = nullptr;

}  // namespace

void Outbox::put(Item item) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
}

void Outbox::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_one();
}

Outbox::Item Outbox::take() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
  if (items_.empty()) return nullptr;
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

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
    // One count for the pair: it drops when the later of the two ends.
    auto token = std::make_shared<LiveThreadToken>();
    auto outbox = std::make_shared<Outbox>();
    std::thread([self = shared_from_this(), outbox, token]() mutable {
      dispatch(std::move(self), std::move(outbox));
    }).detach();
    try {
      std::thread([self = shared_from_this(), outbox, token]() mutable {
        poll(std::move(self), std::move(outbox));
      }).detach();
    } catch (...) {
      outbox->close();  // the dispatch thread ends with nothing to deliver
      throw;
    }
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
  {
    // Under the idle lock, so that a sound thread between its check and
    // its wait cannot miss it.
    std::lock_guard<std::mutex> lock(idle_mu_);
  }
  idle_cv_.notify_all();
  platform_->wake();
  // A report that passed its check before the store is in reporting_ by
  // now (the check and the entry share flight_mu_); one from this thread is
  // the caller's own, which it cannot wait for. On a dispatch thread the
  // wait is bounded: the report waited for may itself be waiting for this
  // thread's (two monitors stopping each other from their callbacks).
  const std::thread::id me = std::this_thread::get_id();
  const bool bounded = on_any_dispatch_thread();
  const auto deadline = PlatformClock::now() + kFenceWait;
  block_with_hook([&] {
    std::unique_lock<std::mutex> lock(flight_mu_);
    auto landed = [&] {
      return std::all_of(reporting_.begin(), reporting_.end(),
                         [&](std::thread::id id) { return id == me; });
    };
    if (bounded) return flight_cv_.wait_until(lock, deadline, landed);
    flight_cv_.wait(lock, landed);
    return true;
  });
}

bool Monitor::on_dispatch_thread() const noexcept { return t_dispatching == this; }

bool Monitor::on_any_dispatch_thread() noexcept { return t_dispatching != nullptr; }

bool Monitor::running() const {
  MutexLock lock(mu_);
  return running_.load(std::memory_order_relaxed);
}

std::size_t Monitor::callback_count() const {
  MutexLock lock(mu_);
  return callbacks_.size();
}

bool Monitor::record(RecordingRequest request) { return platform_->record(std::move(request)); }

void Monitor::finish_recording(std::uint64_t recording) { platform_->finish(recording); }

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

void Monitor::poll(std::shared_ptr<Monitor> self, std::shared_ptr<Outbox> outbox) {
  // An internal fault here ends only this thread, and is reported.
  // Forced unwinding (thread cancellation) must pass through.
  try {
    // Only one thread of a monitor runs the platform; a second one (a start
    // before the old thread's last check) just waits beside it.
    // A monitor already stopped when its thread comes up never connects:
    // the connection's set-up costs far more than the check, and a host that
    // starts and stops in a tight loop would otherwise pile up threads busy
    // connecting for nothing.
    Monitor* monitor = self.get();
    std::unique_ptr<PlatformLoop> platform;
    if (self->running_.load(std::memory_order_acquire)) {
      platform = self->platform_->attach(
          [monitor, outbox](MonitorEvent event) {
            outbox->put([monitor, event = std::move(event)]() mutable {
              monitor->report(std::move(event));
            });
          },
          [outbox](std::function<void()> item) { outbox->put(std::move(item)); });
    }
    for (;;) {
      if (platform) {
        // The platform wakes for stop() (PlatformBackend::wake); the round
        // only bounds the wait on a platform that would not.
        platform->run_until(PlatformClock::now() + kLongestRound);
      } else {
        std::unique_lock<std::mutex> lock(self->idle_mu_);
        self->idle_cv_.wait(lock, [&] { return !self->running_.load(std::memory_order_acquire); });
      }
      if (!self->running_.load(std::memory_order_acquire)) break;
    }
    // Ends what the platform still runs (a recording the stop ended) on
    // this thread; its end events go to the outbox like the rest.
    if (platform) platform->shut_down();
    platform.reset();
  } catch (abi::__forced_unwind&) {
    outbox->close();
    throw;
  } catch (...) {
    self->failed(std::current_exception(), *outbox);
  }
  outbox->close();
  self.reset();
}

void Monitor::dispatch(std::shared_ptr<Monitor> self, std::shared_ptr<Outbox> outbox) {
  t_dispatching = self.get();
  while (Outbox::Item item = outbox->take()) {
    try {
      item();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A handler's failure ends only that delivery: the next item (a
      // recording's RecordingDone among them) must still run.
    }
    item = nullptr;  // what the item held goes here, before the next wait
  }
  t_dispatching = nullptr;
  // The thread's reference goes before its count does (the token lives in
  // the thread's closure), so whoever sees the count drop also sees what the
  // monitor held released.
  self.reset();
}

void Monitor::failed(std::exception_ptr fault, Outbox& outbox) {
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
    outbox.put([this, event = std::move(event)]() mutable {
      report(std::move(event));
      MutexLock lock(mu_);
      running_.store(false, std::memory_order_seq_cst);
    });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // No memory for the report: nothing more to do.
  }
}

}  // namespace quorvel
