#include "monitor/platform.h"

#include <array>

#include "monitor/pulse/platform.h"

namespace quorvel {

void RecordingDone::set() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  set_cv_.notify_all();
}

bool RecordingDone::is_set() const noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool RecordingDone::wait_until(PlatformClock::time_point deadline) noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  return set_cv_.wait_until(lock, deadline, [this] { return set_; });
}

namespace {

// Where no platform can run: the sound thread only waits for its stop, and nothing can
// be recorded.
class NoPlatform final : public PlatformBackend {
 public:
  std::unique_ptr<PlatformLoop> attach(Reporter, Deliver) override { return nullptr; }
  bool record(RecordingRequest) override { return false; }
  void finish(std::uint64_t) override {}
  bool on_loop_thread() const noexcept override { return false; }
  bool settled() const noexcept override { return true; }
  std::string_view refusal() const noexcept override { return kUnsupportedRecording; }
};

std::shared_ptr<PlatformBackend> make_no_platform() { return std::make_shared<NoPlatform>(); }

constexpr std::array<PlatformEntry, 2> kPlatforms{{
    {"pulse", &pulse::make_backend},
    {"none", &make_no_platform},
}};

}  // namespace

std::span<const PlatformEntry> platform_table() noexcept { return kPlatforms; }

std::shared_ptr<PlatformBackend> make_platform_backend() {
  for (const PlatformEntry& entry : kPlatforms) {
    if (auto backend = entry.make()) return backend;
  }
  return make_no_platform();
}

}  // namespace quorvel
