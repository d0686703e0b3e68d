// The Linux sound-server layer against a running server (PULSE_SERVER names
// it; scripts/bench.sh starts a private one).
//
//   pulse_bench latency N   N times: a started recorder, then a capture
//                           stream of a client calling itself "zoom" appears;
//                           prints the median time from asking the server for
//                           the stream to MeetingDetected reaching a handler,
//                           beside the floor: the same time to a bare
//                           subscriber's "new source output" event; then the
//                           maxima, the time stop() takes in the meeting and
//                           the time until the monitor's threads have ended.
//   pulse_bench cycles N    N detect/end cycles through the platform loop (its
//                           grace period shortened to 10 ms, so that the run
//                           takes seconds, not hours); prints resident memory
//                           after 10 %, 50 % and all of the cycles.
//   pulse_bench record S HZ a meeting (a "zoom" client capturing the default
//                           source and playing into the default sink) recorded
//                           automatically at HZ for S seconds into a temporary
//                           directory: the CPU time of the library's threads
//                           (all but the benchmark's own client), bytes
//                           written per second against the format's own rate,
//                           the process's memory high-water mark before and
//                           after, the time from MeetingDetected to
//                           RecordingStarted and from MeetingEnded to
//                           RecordingReady. Beside the library, over
//                           the same seconds, the floor (below).
//                           With a third argument N, the meeting app has N
//                           playback streams (of silence), each recorded.
//   pulse_bench floor S HZ [INPUT@SOURCE...]
//                           the floor of a recording's CPU, in a process of
//                           its own: a bare client capturing the default
//                           source and each sink input INPUT on its sink's
//                           monitor SOURCE (pa_stream_set_monitor_stream) at
//                           HZ in 20 ms fragments, each read and dropped as
//                           it comes, as a plain libpulse recorder does;
//                           prints its thread's CPU over S seconds.
//
// The benchmark's own client links libpulse; the library still loads it at
// run time.
#include <malloc.h>
#include <pulse/pulseaudio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "monitor/pulse/platform.h"
#include "recorder/recorder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pulse_bench: %s\n", what);
  std::exit(1);
}

// A capture's read callback that reads and drops what arrived, as an app
// that uses it elsewhere does; an unread stream would pile up its data in
// this process.
void read_and_drop(pa_stream* stream, size_t, void*) {
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(stream);
}

// The benchmark's own client: a loop iterated on the calling thread, a
// subscription to source outputs, and one capture stream at a time.
class Client {
 public:
  Client() : loop_(pa_mainloop_new()) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_BINARY, "zoom");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "bench", props);
    pa_proplist_free(props);
    pa_context_set_subscribe_callback(context_, &Client::on_event, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      die("cannot connect (is PULSE_SERVER set?)");
    iterate_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
    pa_operation_unref(pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT,
                                            nullptr, nullptr));
  }
  ~Client() {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(loop_);
  }

  // Asks for a capture stream; returns when the server has announced it.
  Clock::time_point open_stream() {
    static const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    stream_ = pa_stream_new(context_, "RecordStream", &spec, nullptr);
    pa_stream_set_read_callback(stream_, &read_and_drop, nullptr);
    announced_.reset();
    const auto asked = Clock::now();
    pa_stream_connect_record(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS);
    iterate_until([&] { return announced_.has_value() &&
                               pa_stream_get_state(stream_) == PA_STREAM_READY; });
    floor_ = *announced_ - asked;
    return asked;
  }
  // A playback stream of silence, as a meeting app in a quiet call has.
  void open_playback() {
    static const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    if (playback_ != nullptr) extra_playback_.push_back(playback_);
    playback_ = pa_stream_new(context_, "Playback", &spec, nullptr);
    pa_stream_set_write_callback(
        playback_,
        [](pa_stream* s, size_t bytes, void*) {
          void* data = nullptr;
          if (pa_stream_begin_write(s, &data, &bytes) < 0) return;
          std::memset(data, 0, bytes);
          pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
        },
        nullptr);
    pa_stream_connect_playback(playback_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr);
    iterate_until([&] { return pa_stream_get_state(playback_) == PA_STREAM_READY; });
  }
  // "INPUT@SOURCE" for each playback stream: its sink input and the
  // monitor source of its sink.
  std::vector<std::string> playback_monitors() {
    std::vector<std::string> out;
    std::vector<pa_stream*> all = extra_playback_;
    all.push_back(playback_);
    for (pa_stream* s : all)
      out.push_back(std::to_string(pa_stream_get_index(s)) + "@" +
                    pa_stream_get_device_name(s) + ".monitor");
    return out;
  }
  void close_playback() {
    for (pa_stream* s : extra_playback_) {
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
    extra_playback_.clear();
    pa_stream_disconnect(playback_);
    iterate_until([&] { return pa_stream_get_state(playback_) == PA_STREAM_TERMINATED; });
    pa_stream_unref(playback_);
    playback_ = nullptr;
  }
  // Runs the client's loop (its streams) for `d`.
  void run_for(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      pa_mainloop_prepare(loop_, 100'000);
      pa_mainloop_poll(loop_);
      pa_mainloop_dispatch(loop_);
    }
  }

  void close_stream() {
    pa_stream_disconnect(stream_);
    iterate_until([&] { return pa_stream_get_state(stream_) == PA_STREAM_TERMINATED; });
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  Clock::duration floor() const { return floor_; }

  template <typename Done>
  void iterate_until(Done done) {
    const auto deadline = Clock::now() + 10s;
    while (!done()) {
      if (Clock::now() > deadline) die("the server did not answer");
      pa_mainloop_iterate(loop_, 1, nullptr);
    }
  }

 private:
  static void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW)
      static_cast<Client*>(self)->announced_ = Clock::now();
  }

  pa_mainloop* loop_;
  pa_context* context_;
  pa_stream* stream_ = nullptr;
  pa_stream* playback_ = nullptr;
  std::vector<pa_stream*> extra_playback_;
  std::optional<Clock::time_point> announced_;
  Clock::duration floor_{};
};

// Counts reports; wait() blocks until `n` of a kind have arrived.
class Reports {
 public:
  void add(quorvel::MonitorEventKind kind) {
    std::lock_guard lock(mu_);
    (kind == quorvel::MonitorEventKind::Detected ? detected_ : ended_)++;
    last_ = Clock::now();
    cv_.notify_all();
  }
  Clock::time_point wait(bool detected, int n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return (detected ? detected_ : ended_) >= n; }))
      die("no report");
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int detected_ = 0, ended_ = 0;
  Clock::time_point last_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void latency(int n) {
  Client client;
  std::vector<double> library, floor, stops, ends;
  for (int i = 0; i < n; ++i) {
    auto recorder = quorvel::Recorder::create();
    Reports reports;
    recorder->on(quorvel::make_handler([&](const quorvel::Event& e) {
      if (e.kind() == quorvel::EventKind::MeetingDetected)
        reports.add(quorvel::MonitorEventKind::Detected);
    }));
    if (!recorder->start().ok()) die("start failed");
    std::this_thread::sleep_for(400ms);  // connected and listed: the stream is news
    const auto asked = client.open_stream();
    const auto detected = reports.wait(true, 1);
    library.push_back(ms(detected - asked));
    floor.push_back(ms(client.floor()));
    const auto stop_asked = Clock::now();
    recorder->stop();
    stops.push_back(ms(Clock::now() - stop_asked));
    // The monitor's threads notice the stop and end.
    while (quorvel::internal::live_polling_threads() != 0) std::this_thread::sleep_for(100us);
    ends.push_back(ms(Clock::now() - stop_asked));
    client.close_stream();
  }
  const double lib = median(library), bare = median(floor);
  std::printf("detection latency, median of %d: library %.2f ms, bare subscriber %.2f ms "
              "(ratio %.2f); naive 300 ms polling would average 150 ms\n",
              n, lib, bare, bare > 0 ? lib / bare : 0.0);
  std::printf("detection latency, max: library %.2f ms, bare subscriber %.2f ms; "
              "stop() in a meeting without a recording: median %.2f ms, max %.2f ms; "
              "its threads ended: median %.2f ms, max %.2f ms\n",
              *std::max_element(library.begin(), library.end()),
              *std::max_element(floor.begin(), floor.end()), median(stops),
              *std::max_element(stops.begin(), stops.end()), median(ends),
              *std::max_element(ends.begin(), ends.end()));
}

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void cycles(int n) {
  Client client;
  Reports reports;
  auto link = std::make_shared<quorvel::pulse::Backend>();
  std::atomic<bool> quit{false};
  std::thread platform_thread([&] {
    auto platform = quorvel::pulse::Loop::attach(
        link, [&](quorvel::MonitorEvent e) { reports.add(e.kind); }, 10ms);
    if (!platform) die("libpulse not loadable");
    while (!quit.load()) platform->run_until(Clock::now() + 50ms);
  });
  std::vector<std::pair<int, long>> marks;
  for (int i = 1; i <= n; ++i) {
    client.open_stream();
    reports.wait(true, i);
    client.close_stream();
    reports.wait(false, i);
    if (i == n / 10 || i == n / 2 || i == n) marks.emplace_back(i, rss_kib());
  }
  quit = true;
  platform_thread.join();
  std::printf("resident memory over %d detect/end cycles:", n);
  for (auto [i, kib] : marks) std::printf(" after %d: %ld KiB;", i, kib);
  std::printf(" growth from 10 %% to 100 %%: %ld KiB\n", marks.back().second - marks.front().second);
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

long long thread_cpu_ns(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long ns = 0;
  in >> ns;
  return ns;
}

// The floor of a recording's CPU: the two captures alone, on a thread and
// loop of their own, each fragment read and dropped as it arrives.
class BareCapture {
 public:
  BareCapture(std::uint32_t rate, std::vector<std::string> monitors)
      : rate_(rate), monitors_(std::move(monitors)), thread_([this] { run(); }) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return tid_ != 0; })) die("the floor did not start");
  }
  ~BareCapture() {
    stop_ = true;
    pa_mainloop_wakeup(loop_);
    thread_.join();
  }
  long tid() const { return tid_; }

 private:
  void run() {
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop_), "floor");
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      die("the floor cannot connect");
    while (pa_context_get_state(context) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) die("the floor's connection failed");
      pa_mainloop_iterate(loop_, 1, nullptr);
    }
    // Stereo, as the library captures (it makes the mono itself).
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate_, 2};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(rate_ / 50 * 4);
    std::vector<pa_stream*> streams;
    std::vector<std::string> devices = {"@DEFAULT_SOURCE@"};
    for (const auto& m : monitors_) devices.push_back(m);
    if (monitors_.empty()) devices.push_back("@DEFAULT_MONITOR@");
    for (const std::string& device : devices) {
      pa_stream* stream = pa_stream_new(context, "floor", &spec, nullptr);
      pa_stream_set_read_callback(stream, &read_and_drop, nullptr);
      std::string source = device;
      if (const auto at = device.find('@'); at != std::string::npos && at > 0) {
        pa_stream_set_monitor_stream(stream,
                                     static_cast<std::uint32_t>(std::stoul(device.substr(0, at))));
        source = device.substr(at + 1);
      }
      pa_stream_connect_record(stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
      streams.push_back(stream);
    }
    {
      std::lock_guard lock(mu_);
      tid_ = syscall(SYS_gettid);
      cv_.notify_all();
    }
    while (!stop_) pa_mainloop_iterate(loop_, 1, nullptr);
    for (pa_stream* stream : streams) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
  }

  const std::uint32_t rate_;
  const std::vector<std::string> monitors_;
  pa_mainloop* const loop_ = pa_mainloop_new();
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<long> tid_{0};
  std::thread thread_;
};

void record(int seconds, std::uint32_t rate, int playback_streams) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qv-bench-rec-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Client client;
  std::mutex mu;
  std::condition_variable cv;
  std::map<quorvel::EventKind, Clock::time_point> seen;
  std::vector<std::string> paths;
  auto recorder = quorvel::Recorder::create();
  recorder->set_output_dir(dir.string()).set_sample_rate(rate).auto_record();
  recorder->on(quorvel::make_handler([&](const quorvel::Event& e) {
    std::lock_guard lock(mu);
    if (auto* ready = e.get_if<quorvel::payload::RecordingReady>())
      paths = {ready->mixed_path, ready->others_path, ready->self_path};
    if (auto* error = e.get_if<quorvel::payload::Error>())
      std::fprintf(stderr, "pulse_bench: Error event: %s\n", error->message.c_str());
    seen.emplace(e.kind(), Clock::now());
    cv.notify_all();
  }));
  auto wait_for = [&](quorvel::EventKind kind) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 30s, [&] { return seen.count(kind) != 0; })) die("no event");
    return seen[kind];
  };
  const long hwm_before = status_kib("VmHWM:");
  if (!recorder->start().ok()) die("start failed");
  std::this_thread::sleep_for(400ms);
  for (int i = 0; i < std::max(playback_streams, 1); ++i) client.open_playback();
  client.open_stream();
  const auto detected = wait_for(quorvel::EventKind::MeetingDetected);
  while (seen.count(quorvel::EventKind::RecordingStarted) == 0) client.run_for(10ms);
  const auto started = wait_for(quorvel::EventKind::RecordingStarted);
  // The floor runs beside the recording, over the same seconds less the
  // second its start and end may take.
  const std::string floor_command = fs::read_symlink("/proc/self/exe").string() + " floor " +
                                    std::to_string(std::max(seconds - 1, 1)) + " " +
                                    std::to_string(rate);
  std::string monitors;
  for (const auto& m : client.playback_monitors()) monitors += " " + m;
  FILE* floor_run = popen((floor_command + monitors).c_str(), "r");
  if (floor_run == nullptr) die("cannot run the floor");
  // Every thread of the library (sound, dispatch, the recording's writer, a
  // title thread): all but this one, which runs the benchmark's client.
  const long self_tid = syscall(SYS_gettid);
  auto library_cpu_ns = [self_tid] {
    long long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      const long tid = std::stol(task.path().filename().string());
      if (tid != self_tid) total += thread_cpu_ns(tid);
    }
    return total;
  };
  const long long cpu0 = library_cpu_ns();
  const auto t0 = Clock::now();
  // Memory split by kind, early in the recording and at its end: the heap
  // (what the library allocates) apart from libpulse's shared-memory pool,
  // whose pages the server's allocator touches one after another.
  client.run_for(std::chrono::seconds(std::min(seconds, 5)));
  const auto heap0 = mallinfo2().uordblks;
  const long anon0 = status_kib("RssAnon:"), shmem0 = status_kib("RssShmem:");
  // Memory over time: five samples over the rest of the run.
  std::string over_time;
  for (int i = 1; i <= 5; ++i) {
    client.run_for(std::chrono::seconds(std::max(seconds - 5, 0)) / 5);
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about the
    // temporaries of a chained operator+ here, falsely.
    over_time.append(" ").append(std::to_string(mallinfo2().uordblks / 1024));
    over_time.append("/").append(std::to_string(status_kib("RssAnon:")));
  }
  const auto heap1 = mallinfo2().uordblks;
  const long anon1 = status_kib("RssAnon:"), shmem1 = status_kib("RssShmem:");
  const long long cpu1 = library_cpu_ns();
  const auto t1 = Clock::now();
  double floor_cpu = 0;
  if (std::fscanf(floor_run, "%lf", &floor_cpu) != 1 || pclose(floor_run) != 0)
    die("the floor failed");
  client.close_stream();
  client.close_playback();
  const auto ended = wait_for(quorvel::EventKind::MeetingEnded);
  const auto ready = wait_for(quorvel::EventKind::RecordingReady);
  recorder->stop();
  const long hwm_after = status_kib("VmHWM:");

  std::uintmax_t bytes = 0;
  for (const auto& p : paths) bytes += fs::file_size(p);
  const double span = std::chrono::duration<double>(ready - started).count();
  const double floor = 3.0 * 2.0 * rate;  // three mono 16-bit tracks
  const double cpu = 100.0 * double(cpu1 - cpu0) / double((t1 - t0).count());
  std::printf("recording at %u Hz for %d s, %d app playback stream(s): library threads' CPU "
              "%.3f %% of a core (floor, bare captures of the same streams: %.3f %%; ratio %.2f); "
              "%.0f bytes/s written against the format's %.0f (ratio %.3f); "
              "memory high-water %ld KiB before, %ld KiB after; "
              "MeetingDetected -> RecordingStarted %.1f ms; MeetingEnded -> RecordingReady %.1f ms\n",
              rate, seconds, std::max(playback_streams, 1), cpu, floor_cpu, cpu / floor_cpu,
              double(bytes) / span, floor, double(bytes) / span / floor, hwm_before, hwm_after,
              ms(started - detected), ms(ready - ended));
  std::printf("  from 5 s in to the end: heap in use %zu -> %zu KiB, anonymous resident %ld -> "
              "%ld KiB, shared-memory resident %ld -> %ld KiB\n",
              heap0 / 1024, heap1 / 1024, anon0, anon1, shmem0, shmem1);
  std::printf("  heap in use/anonymous resident KiB at each fifth of the rest:%s\n",
              over_time.c_str());
  fs::remove_all(dir);
}

}  // namespace

// Prints the CPU, in % of a core, of two bare captures over `seconds`.
void floor(int seconds, std::uint32_t rate, std::vector<std::string> monitors) {
  BareCapture bare(rate, std::move(monitors));
  const long long cpu0 = thread_cpu_ns(bare.tid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long cpu1 = thread_cpu_ns(bare.tid());
  const auto t1 = Clock::now();
  std::printf("%.4f\n", 100.0 * double(cpu1 - cpu0) / double((t1 - t0).count()));
}

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "record") == 0) {
    record(std::atoi(argv[2]), static_cast<std::uint32_t>(std::atol(argv[3])),
           argc == 5 ? std::atoi(argv[4]) : 1);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "floor") == 0) {
    floor(std::atoi(argv[2]), static_cast<std::uint32_t>(std::atol(argv[3])),
          std::vector<std::string>(argv + 4, argv + argc));
    return 0;
  }
  if (argc != 3) die("usage: pulse_bench latency|cycles N | record|floor SECONDS HZ");
  const int n = std::atoi(argv[2]);
  if (std::strcmp(argv[1], "latency") == 0) latency(n);
  else if (std::strcmp(argv[1], "cycles") == 0 && n >= 10) cycles(n);
  else die("usage: pulse_bench latency|cycles N | record|floor SECONDS HZ");
}
