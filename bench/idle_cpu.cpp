// CPU time of an idle started handle over a span (10 s by default), against a
// bare native thread that does nothing but wake every 300 ms and check a flag
// under a lock, as the polling thread does. Both run in the same span; each
// thread's time on the CPU comes from /proc/self/task/<tid>/schedstat (in
// nanoseconds). The handle's threads are those that quorvel_start adds to
// the process (the monitor's, however many it runs); their times are summed.
//
// Usage: idle_cpu [seconds]
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "quorvel.h"

namespace {

using Clock = std::chrono::steady_clock;

std::set<long> threads_now() {
  std::set<long> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    tids.insert(std::stol(entry.path().filename().string()));
  }
  return tids;
}

// Nanoseconds on the CPU of each thread in `tids`.
std::map<long, long long> cpu_ns(const std::set<long>& tids) {
  std::map<long, long long> out;
  for (long tid : tids) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ns = 0;
    if (in >> ns) out[tid] = ns;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;

  std::mutex mu;
  bool running = true;  // guarded by mu
  std::atomic<long> bare_tid{0};
  std::thread bare([&] {
    bare_tid.store(static_cast<long>(syscall(SYS_gettid)));
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::lock_guard<std::mutex> lock(mu);
      if (!running) return;
    }
  });
  while (bare_tid.load() == 0) std::this_thread::yield();

  const std::set<long> before = threads_now();
  quorvel_t* q = quorvel_new();
  if (quorvel_start(q) != 0) {
    std::fprintf(stderr, "idle_cpu: quorvel_start failed\n");
    return 1;
  }
  std::set<long> added;
  for (long tid : threads_now()) {
    if (!before.count(tid)) added.insert(tid);
  }
  const long bare_id = bare_tid.load();
  std::set<long> measured = added;
  measured.insert(bare_id);

  const auto t0 = cpu_ns(measured);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto t1 = cpu_ns(measured);
  quorvel_stop(q);
  quorvel_free(q);
  {
    std::lock_guard<std::mutex> lock(mu);
    running = false;
  }
  bare.join();
  if (added.empty()) {
    std::fprintf(stderr, "idle_cpu: quorvel_start added no thread\n");
    return 1;
  }

  // A thread that ended within the span is counted up to its last look.
  long long handle_ns = 0;
  for (long tid : added) {
    const auto before_it = t0.find(tid);
    const auto after_it = t1.find(tid);
    if (before_it != t0.end() && after_it != t1.end()) handle_ns += after_it->second - before_it->second;
  }
  const double listener_ms = static_cast<double>(handle_ns) / 1e6;
  const double bare_ms = static_cast<double>(t1.at(bare_id) - t0.at(bare_id)) / 1e6;
  std::printf("idle over %g s: started handle's %zu threads %.3f ms CPU, bare 300 ms poll "
              "%.3f ms CPU, ratio %.2f\n",
              seconds, added.size(),
              listener_ms, bare_ms, bare_ms > 0 ? listener_ms / bare_ms : 0.0);
  std::printf("IDLE %.6f %.6f\n", listener_ms, bare_ms);
  return 0;
}
