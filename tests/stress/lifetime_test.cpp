// Many start/stop cycles and many short-lived recorders: polling threads go
// back to the baseline, every recorder is destroyed, memory stays flat.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <malloc.h>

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

// Bytes the C library's allocator has handed out and not had back: unlike
// resident memory, this does not move with the stacks of ended threads,
// which the C library keeps for reuse in numbers that depend on how many
// polling threads happened to overlap.
long heap_in_use_kib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// The process's threads, as the kernel counts them: a thread leaves the
// count only once it has ended entirely.
int threads_in_process() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Memory at one point of a test, to compare with a later one. The heap must
// stay flat to within a few bytes per cycle of a round; resident memory only
// to within what the thread stacks that the C library caches can add.
class MemoryMark {
 public:
  MemoryMark() : heap_((settle(), heap_in_use_kib())), resident_(resident_kib()) {}

  void expect_flat() const {
    settle();
    const long heap_growth = heap_in_use_kib() - heap_;
    const long resident_growth = resident_kib() - resident_;
    EXPECT_LT(heap_growth, 64) << "the heap grew by " << heap_growth << " KiB";
    EXPECT_LT(resident_growth, 16384) << "resident memory grew by " << resident_growth << " KiB";
  }

 private:
  // A polling thread that the recorder has counted out still frees its last
  // bytes as it ends, its allocator's cache of freed blocks among them,
  // which the allocator counts as in use until then; on a loaded machine a
  // fixed pause was not always long enough. Waits for the test's one thread
  // (only where memory is compared: sanitizers add threads of their own).
  static void settle() {
    if (!measures_memory()) return;
    EXPECT_TRUE(eventually([] { return threads_in_process() == 1; }, 2s))
        << threads_in_process() << " threads in the process";
  }

  long heap_;
  long resident_;
};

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
  const MemoryMark before;
  cycles(cycles_per_round());
  expect_threads_drain();
  if (measures_memory()) before.expect_flat();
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
  const MemoryMark before;
  batch(cycles_per_round());
  expect_threads_drain();
  EXPECT_TRUE(eventually([&] { return alive.load() == 0; }, 1000ms))
      << alive.load() << " recorders still alive";
  if (measures_memory()) before.expect_flat();
}

}  // namespace
}  // namespace quorvel
