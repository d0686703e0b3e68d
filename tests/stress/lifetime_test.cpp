// Many start/stop cycles and many short-lived recorders: polling threads go
// back to the baseline, every recorder is destroyed, memory stays flat.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "support/harness.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// QUORVEL_LIFETIME_CYCLES shortens each round, for the quick run under
// valgrind in the test command. Memory is then not compared: only a full
// round reaches the steady state.
int cycles_per_round() {
  const char* value = std::getenv("QUORVEL_LIFETIME_CYCLES");
  return value != nullptr ? std::atoi(value) : 1000;
}

bool under_valgrind() {
#if __has_include(<valgrind/valgrind.h>)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// Resident memory means nothing where a tool manages the heap.
bool measures_memory() { return !kSanitized && !under_valgrind() && cycles_per_round() >= 1000; }

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Counted final : public EventHandler {
 public:
  explicit Counted(std::atomic<int>& alive) : alive_(alive) { alive_.fetch_add(1); }
  ~Counted() override { alive_.fetch_sub(1); }
  void operator()(const Event&) const override {}

 private:
  std::atomic<int>& alive_;
};

class Lifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(eventually([] { return internal::live_polling_threads() == 0; }, 2s));
  }
  // After the last stop every polling thread is gone within one interval.
  static void expect_threads_drain() {
    EXPECT_TRUE(eventually([] { return internal::live_polling_threads() == 0; }, 1000ms))
        << internal::live_polling_threads() << " polling threads still alive";
  }
};

TEST_F(Lifetime, ThousandStartStopCyclesOnOneRecorder) {
  std::atomic<int> alive{0};
  auto recorder = Recorder::create();
  recorder->on(std::make_unique<Counted>(alive));
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(recorder->start().ok());
      recorder->stop();
    }
  };
  // The first round reaches the process's steady state: up to a thousand
  // polling threads overlap, and the C library keeps their stacks for reuse.
  cycles(cycles_per_round());
  expect_threads_drain();
  const long before = resident_kib();
  cycles(cycles_per_round());
  expect_threads_drain();
  const long growth = resident_kib() - before;
  if (measures_memory()) {
    EXPECT_LT(growth, 4096) << "resident memory grew by " << growth << " KiB";
  }
  std::weak_ptr<Recorder> weak = recorder;
  recorder.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(alive.load(), 0);
}

TEST_F(Lifetime, ThousandRecordersStartedStoppedAndDropped) {
  std::atomic<int> alive{0};
  auto batch = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto recorder = Recorder::create();
      recorder->on(std::make_unique<Counted>(alive));
      ASSERT_TRUE(recorder->start().ok());
      recorder->stop();
    }  // the polling thread now holds the last reference
  };
  batch(cycles_per_round());  // reaches the steady state, as above
  expect_threads_drain();
  EXPECT_TRUE(eventually([&] { return alive.load() == 0; }, 1000ms));
  const long before = resident_kib();
  batch(cycles_per_round());
  expect_threads_drain();
  EXPECT_TRUE(eventually([&] { return alive.load() == 0; }, 1000ms))
      << alive.load() << " recorders still alive";
  const long growth = resident_kib() - before;
  if (measures_memory()) {
    EXPECT_LT(growth, 4096) << "resident memory grew by " << growth << " KiB";
  }
}

}  // namespace
}  // namespace quorvel
