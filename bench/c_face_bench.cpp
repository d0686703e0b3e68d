// Dispatch to C callbacks, side by side with the floor a C host could not go
// below: a loop calling the same callbacks with a prebuilt record plus the
// one string copy per filled text field that the record requires.
//
// Also: start+stop against a bare detached thread (one that ends at once,
// and one that lives as long as a polling thread does after a stop), stop
// alone, and two threads dispatching on one recorder against one.
//
// scripts/bench.sh runs this with repetitions in random interleaving and
// reports medians and ratios (bench/report.py).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ffi/handle.h"
#include "monitor/monitor.h"
#include "quorvel.h"

namespace {

using namespace quorvel;

// What a host callback typically does: read the kind and a field.
void consume(const quorvel_event_t* ev, void* user_data) {
  auto* sink = static_cast<std::uint64_t*>(user_data);
  *sink += static_cast<std::uint64_t>(ev->kind);
  if (ev->app != nullptr) *sink += static_cast<unsigned char>(ev->app[0]);
  benchmark::DoNotOptimize(*sink);
}

enum Kind { kGranted, kDetected, kSpeakers, kReady };
const char* const kKindNames[] = {"PermissionsGranted", "MeetingDetected", "SpeakerChanged",
                                  "RecordingReady"};

const std::vector<std::string> kSpeakerNames = {
    "Ada Lovelace",   "Grace Hopper", "Alan Turing",   "Edsger Dijkstra",
    "Barbara Liskov", "Donald Knuth", "Frances Allen", "Ken Thompson"};

Event make_event(Kind kind) {
  switch (kind) {
    case kGranted:
      return Event(payload::PermissionsGranted{});
    case kDetected:
      return Event(payload::MeetingDetected{"us.zoom.xos", 4242});
    case kSpeakers:
      return Event(payload::SpeakerChanged{"us.zoom.xos", kSpeakerNames});
    case kReady:
      return Event(payload::RecordingReady{"us.zoom.xos", "/home/user/rec/mixed.wav",
                                           "/home/user/rec/others.wav",
                                           "/home/user/rec/self.wav"});
  }
  std::abort();
}

// ---------------------------------------------------------------------------
// The library's path: Recorder::emit to N C handlers registered by quorvel_on.

void BM_Emit(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int handlers = static_cast<int>(state.range(1));
  std::uint64_t sink = 0;
  quorvel_t* q = quorvel_new();
  for (int i = 0; i < handlers; ++i) quorvel_on(q, consume, &sink);
  const Event event = make_event(kind);
  for (auto _ : state) q->recorder->emit(event);
  state.SetItemsProcessed(state.iterations() * handlers);
  state.SetLabel(kKindNames[kind]);
  quorvel_free(q);
}

// ---------------------------------------------------------------------------
// The floor: a prebuilt record, one fresh copy per filled text field. The
// speakers arrive joined already: the floor does not pay for the joining.

struct Texts {
  std::vector<std::string> fields;  // texts to copy, in record order
};

Texts texts_of(Kind kind) {
  switch (kind) {
    case kGranted:
      return {};
    case kDetected:
      return {{"us.zoom.xos"}};
    case kSpeakers: {
      std::string joined;
      for (const std::string& name : kSpeakerNames) {
        if (!joined.empty()) joined += '\t';
        joined += name;
      }
      return {{"us.zoom.xos", joined}};
    }
    case kReady:
      return {{"us.zoom.xos", "/home/user/rec/mixed.wav", "/home/user/rec/others.wav",
               "/home/user/rec/self.wav"}};
  }
  std::abort();
}

char* copy_text(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void BM_Floor(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int handlers = static_cast<int>(state.range(1));
  std::uint64_t sink = 0;
  // Called through memory, as the library calls its registered pointers.
  std::vector<quorvel_callback_t> callbacks(handlers, consume);
  benchmark::DoNotOptimize(callbacks.data());
  const Texts texts = texts_of(kind);
  const int kinds[] = {QUORVEL_EVENT_PERMISSIONS_GRANTED, QUORVEL_EVENT_MEETING_DETECTED,
                       QUORVEL_EVENT_SPEAKER_CHANGED, QUORVEL_EVENT_RECORDING_READY};
  for (auto _ : state) {
    for (int h = 0; h < handlers; ++h) {
      quorvel_event_t record{};
      record.kind = kinds[kind];
      char* copies[4] = {};
      for (std::size_t f = 0; f < texts.fields.size(); ++f) copies[f] = copy_text(texts.fields[f]);
      switch (kind) {
        case kGranted:
          break;
        case kDetected:
          record.app = copies[0];
          break;
        case kSpeakers:
          record.app = copies[0];
          record.speakers = copies[1];
          break;
        case kReady:
          record.app = copies[0];
          record.mixed_path = copies[1];
          record.others_path = copies[2];
          record.self_path = copies[3];
          break;
      }
      callbacks[h](&record, &sink);
      for (char* c : copies) std::free(c);
    }
  }
  state.SetItemsProcessed(state.iterations() * handlers);
  state.SetLabel(kKindNames[kind]);
}

void dispatch_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "handlers"});
  for (int kind : {kGranted, kDetected, kSpeakers, kReady}) {
    for (int handlers : {1, 8, 64}) b->Args({kind, handlers});
  }
}
BENCHMARK(BM_Emit)->Apply(dispatch_args);
BENCHMARK(BM_Floor)->Apply(dispatch_args);

// ---------------------------------------------------------------------------
// Dispatch on one recorder from one thread, and from two at once.

quorvel_t* g_shared = nullptr;

// Reads the record without writing shared memory, so that the two threads
// measure the library rather than a contended counter.
void observe(const quorvel_event_t* ev, void*) {
  std::uint64_t local = static_cast<std::uint64_t>(ev->kind) + (ev->app ? ev->app[0] : 0);
  benchmark::DoNotOptimize(local);
}

void BM_EmitThreads(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_shared = quorvel_new();
    for (int i = 0; i < 8; ++i) quorvel_on(g_shared, observe, nullptr);
  }
  const Event event = make_event(kDetected);
  for (auto _ : state) g_shared->recorder->emit(event);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    quorvel_free(g_shared);
    g_shared = nullptr;
  }
}
BENCHMARK(BM_EmitThreads)->Threads(1)->Threads(2)->UseRealTime();

// The control for the above: the floor's work for the same event and
// handlers, sharing nothing between the threads. Two threads get from it
// what the machine gives them at the moment (two free cores: twice one);
// dispatch on a shared recorder is measured against that.
void BM_SharedNothingThreads(benchmark::State& state) {
  const Texts texts = texts_of(kDetected);
  std::vector<quorvel_callback_t> callbacks(8, observe);
  benchmark::DoNotOptimize(callbacks.data());
  for (auto _ : state) {
    for (quorvel_callback_t callback : callbacks) {
      quorvel_event_t record{};
      record.kind = QUORVEL_EVENT_MEETING_DETECTED;
      char* app = copy_text(texts.fields[0]);
      record.app = app;
      callback(&record, nullptr);
      std::free(app);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedNothingThreads)->Threads(1)->Threads(2)->UseRealTime();

// ---------------------------------------------------------------------------
// Starting and stopping. Each start leaves a polling thread that lives up to
// one interval after its stop, so runs are bounded and wait, untimed, for the
// threads to end before they begin.

constexpr int kThreadRuns = 1000;

// Bare threads that have not ended yet.
std::atomic<int> g_bare_alive{0};

void drain() {
  while (internal::live_polling_threads() != 0 ||
         g_bare_alive.load(std::memory_order_acquire) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void BM_StartStop(benchmark::State& state) {
  drain();
  quorvel_t* q = quorvel_new();
  for (auto _ : state) {
    quorvel_start(q);
    quorvel_stop(q);
  }
  quorvel_free(q);
}
BENCHMARK(BM_StartStop)->Iterations(kThreadRuns)->UseRealTime();

// The floor of start: the creation of one detached thread, which ends at once.
void BM_BareDetachedThread(benchmark::State& state) {
  drain();
  for (auto _ : state) {
    g_bare_alive.fetch_add(1, std::memory_order_relaxed);
    std::thread([] { g_bare_alive.fetch_sub(1, std::memory_order_release); }).detach();
  }
}
BENCHMARK(BM_BareDetachedThread)->Iterations(kThreadRuns)->UseRealTime();

// The same thread, living as long as a stopped polling thread may: up to one
// interval. While it lives its stack cannot be reused for the next thread,
// as with the polling threads that start+stop leaves behind.
void BM_BareDetachedThreadPollLife(benchmark::State& state) {
  drain();
  for (auto _ : state) {
    g_bare_alive.fetch_add(1, std::memory_order_relaxed);
    std::thread([] {
      std::this_thread::sleep_for(Monitor::kPollInterval);
      g_bare_alive.fetch_sub(1, std::memory_order_release);
    }).detach();
  }
}
BENCHMARK(BM_BareDetachedThreadPollLife)->Iterations(kThreadRuns)->UseRealTime();

// stop() alone, right after a start (untimed), while the new polling thread
// sleeps: it returns without waiting for that thread.
void BM_StopAlone(benchmark::State& state) {
  drain();
  quorvel_t* q = quorvel_new();
  for (auto _ : state) {
    quorvel_start(q);
    const auto t0 = std::chrono::steady_clock::now();
    quorvel_stop(q);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  quorvel_free(q);
}
BENCHMARK(BM_StopAlone)->Iterations(kThreadRuns)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
