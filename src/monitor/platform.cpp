#include "monitor/platform.h"

#include <array>

#include "monitor/diagnosis.h"

// The backends of this build, each behind its build option: a build without
// any is the silent platform below (it detects nothing, and refuses every
// recording).
#if QUORVEL_WITH_PULSE
#include "monitor/pulse/backend.h"
#include "monitor/pulse/diagnosis.h"
#endif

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

struct PlatformEntry {
  const char* name;
  std::shared_ptr<PlatformBackend> (*make)();
  // What `quorvel doctor` shows of the platform.
  Diagnosis (*diagnose)(std::chrono::milliseconds limit);
};

Diagnosis diagnose_nothing(std::chrono::milliseconds) { return {}; }

// In order of preference; the monitor takes the first whose factory gives a
// backend, and the last always does.
constexpr auto kPlatforms = std::to_array<PlatformEntry>({
#if QUORVEL_WITH_PULSE
    {"pulse", &pulse::make_backend, &pulse::diagnose},
#endif
    {"none", &make_no_platform, &diagnose_nothing},
});

}  // namespace

std::shared_ptr<PlatformBackend> make_platform_backend() {
  for (const PlatformEntry& entry : kPlatforms) {
    if (auto backend = entry.make()) return backend;
  }
  return make_no_platform();
}

Diagnosis diagnose_platform(std::chrono::milliseconds limit) {
  // The first backend of the build: the one the monitor would try first.
  return kPlatforms.front().diagnose(limit);
}

}  // namespace quorvel
