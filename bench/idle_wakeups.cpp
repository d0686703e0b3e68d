// Wake-ups of an idle started handle: the context switches (voluntary and
// not) of every thread of the process over a span, from
// /proc/self/task/<tid>/status, taken after a settling time. The main thread
// sleeps through the span, so what is counted is the library's threads.
//
// Usage: idle_wakeups [seconds [settle_seconds]]   (60 and 5 by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "quorvel.h"

namespace {

// The sum of every thread's context switches, and the number of threads.
std::pair<long, int> switches() {
  long total = 0;
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    ++threads;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return {total, threads};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const double settle = argc > 2 ? std::atof(argv[2]) : 5;
  quorvel_t* q = quorvel_new();
  if (quorvel_start(q) != 0) {
    std::fprintf(stderr, "idle_wakeups: quorvel_start failed\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const auto before = switches();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = switches();
  // The main thread's own two (its sleep) are not the library's.
  const long counted = after.first - before.first - 1;
  std::printf("idle started handle: %ld wake-ups in %.0f s (%.2f per second), %d threads\n",
              counted, seconds, counted / seconds, after.second);
  quorvel_stop(q);
  quorvel_free(q);
  return 0;
}
