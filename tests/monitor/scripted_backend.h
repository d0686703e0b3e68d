// A platform of the tests' own, with no sound server: the smallest backend
// that does what platform.h asks of one. Its "server" is a script the test
// writes: timed steps of stream facts (sources, sinks, capture and playback
// streams appearing, moving and ending, with their owners) and of the sound
// each capture would hear. The loop feeds the facts to a meeting::Detector
// and reports what it finds; on record() it opens a recording::Session,
// captures the meeting app's microphone and each of its playback streams,
// hands the scripted frames over with their positions, and ends the session
// on finish(), the meeting's end, a failure or shut_down().
//
// Time is the script's: each step happens at its offset from the script's
// start, and the loop runs one round per step (and one at each of the
// detector's deadlines in between), so that what is reported and written
// does not depend on how fast the machine is. Steps after a hold wait for the
// host: await_recording() until the host's next record() has been taken,
// await_finish() until its finish() has ended that recording, await_host()
// until the test lets it go on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "meeting/detector.h"
#include "monitor/platform.h"
#include "recording/session.h"

namespace quorvel::testing {

using ScriptTime = std::chrono::milliseconds;

// What the scripted platform gives as its refusal, and as the cause that
// ends a recording when its connection goes.
inline constexpr const char* kScriptedConnectionLost = "scripted platform connection lost";

class ScriptedLoop;

// A list of timed steps. Builders append one step each, at the time the
// last at() set.
class Script {
 public:
  using Act = std::function<void(ScriptedLoop&)>;
  enum class Hold : std::uint8_t { None, Recording, Finish, Host };
  struct Step {
    ScriptTime at{};
    Hold hold = Hold::None;
    int count = 0;  // the hold's: the how-many-th record(), finish() or release()
    Act act;
  };

  // The steps that follow happen `t` after the script's start.
  Script& at(ScriptTime t) {
    now_ = t;
    return *this;
  }
  Script& source(std::uint32_t index, std::string name, bool is_monitor = false) {
    return add([=](ScriptedLoop& loop) { loop_detector(loop).put_source(index, {name, is_monitor}); });
  }
  Script& sink(std::uint32_t index, std::string name, std::uint32_t monitor_source) {
    return add([=](ScriptedLoop& loop) { loop_detector(loop).put_sink(index, {name, monitor_source}); });
  }
  // A capture stream appears, or changes (another source, another name).
  Script& capture(std::uint32_t index, meeting::StreamOwner owner, std::uint32_t source,
                  std::string media_name = "RecordStream") {
    return add([=](ScriptedLoop& loop) {
      loop_detector(loop).put_capture(index, meeting::CaptureStream{owner, source, media_name});
    });
  }
  Script& end_capture(std::uint32_t index) {
    return add([=](ScriptedLoop& loop) { loop_detector(loop).remove_capture(index); });
  }
  // A playback stream appears, or moves to another sink.
  Script& playback(std::uint32_t index, meeting::StreamOwner owner, std::uint32_t sink,
                   std::string media_name = "Playback") {
    return add([=](ScriptedLoop& loop) {
      loop_detector(loop).put_playback(index, meeting::PlaybackStream{owner, sink, media_name});
    });
  }
  Script& end_playback(std::uint32_t index) {
    return add([=](ScriptedLoop& loop) { loop_detector(loop).remove_playback(index); });
  }
  // The first look is over: what is found from now on was not in progress
  // when the platform connected.
  Script& settle();
  // The connection to the platform is gone (and back at once, unsettled).
  Script& lose_connection();
  // Captures opened from now on are refused with `cause` (empty: allowed).
  Script& refuse_captures(std::string cause);
  // `seconds` of sound from source `source`, each frame's two channels
  // `left` and `right`, handed over in blocks of 20 ms from this step's time
  // on, to the capture of that source if one is open.
  Script& source_sound(std::uint32_t source, double seconds, std::int16_t left,
                       std::int16_t right);
  // The same from playback stream `sink_input`, to its own capture.
  Script& stream_sound(std::uint32_t sink_input, double seconds, std::int16_t left,
                       std::int16_t right);
  // A round and nothing else: the time moves on (the detector's grace, the
  // timeline written out).
  Script& pass() { return add(nullptr); }
  // The steps after wait until the host's next record() has been taken.
  Script& await_recording() {
    steps_.push_back(Step{now_, Hold::Recording, ++recordings_, nullptr});
    return *this;
  }
  // The steps after wait until the host's finish() has ended the recording.
  Script& await_finish() {
    steps_.push_back(Step{now_, Hold::Finish, ++finishes_, nullptr});
    return *this;
  }

  // The steps after wait until the test's next ScriptedBackend::release().
  Script& await_host() {
    steps_.push_back(Step{now_, Hold::Host, ++releases_, nullptr});
    return *this;
  }

  const std::vector<Step>& steps() const { return steps_; }

 private:
  static meeting::Detector& loop_detector(ScriptedLoop& loop);
  Script& add(Act act) {
    steps_.push_back(Step{now_, Hold::None, 0, std::move(act)});
    return *this;
  }

  ScriptTime now_{};
  int recordings_ = 0;
  int finishes_ = 0;
  int releases_ = 0;
  std::vector<Step> steps_;
};

// The backend: any thread queues commands for the loop and wakes it.
// Lock: mu_, a leaf, never held while a command or a step runs.
class ScriptedBackend final : public PlatformBackend,
                              public std::enable_shared_from_this<ScriptedBackend> {
 public:
  using Command = std::function<void(ScriptedLoop&)>;

  explicit ScriptedBackend(Script script, std::uint32_t own_client = meeting::kNoIndex)
      : script_(std::move(script)), own_client_(own_client) {}

  std::unique_ptr<PlatformLoop> attach(Reporter report, Deliver deliver) override;
  void wake() noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  bool record(RecordingRequest request) override;
  void finish(std::uint64_t recording) override;
  bool on_loop_thread() const noexcept override {
    return loop_thread_.load() == std::this_thread::get_id();
  }
  bool settled() const noexcept override { return settled_.load(); }
  std::string_view refusal() const noexcept override { return kScriptedConnectionLost; }

  // Every step of the script has run.
  bool script_done() const noexcept { return script_done_.load(); }
  // Lets the script go on past its next await_host().
  void release() {
    released_.fetch_add(1);
    post([](ScriptedLoop&) {});  // a round, should the loop wait
  }
  // The script waits at a hold of this kind for the host.
  bool holds(Script::Hold hold) const noexcept { return holding_.load() == hold; }

 private:
  friend class ScriptedLoop;
  bool post(Command command) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!attached_) return false;
    commands_.push_back(std::move(command));
    cv_.notify_all();
    return true;
  }

  const Script script_;
  const std::uint32_t own_client_;
  std::atomic<std::thread::id> loop_thread_{};
  std::atomic<bool> settled_{false};
  std::atomic<bool> script_done_{false};
  std::atomic<Script::Hold> holding_{Script::Hold::None};
  std::atomic<int> released_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool attached_ = false;             // guarded by mu_: a loop takes commands
  bool ever_attached_ = false;        // guarded by mu_: one loop per backend
  bool woken_ = false;                // guarded by mu_
  std::vector<Command> commands_;     // guarded by mu_
};

// The loop, on the monitor's sound thread; everything below runs there.
class ScriptedLoop final : public PlatformLoop {
 public:
  using Clock = recording::Session::Clock;

  ScriptedLoop(std::shared_ptr<ScriptedBackend> backend, PlatformBackend::Reporter report,
               Deliver deliver)
      : backend_(std::move(backend)), report_(std::move(report)), deliver_(std::move(deliver)) {
    detector_.set_own_client(backend_->own_client_);
  }
  ScriptedLoop(const ScriptedLoop&) = delete;
  ScriptedLoop& operator=(const ScriptedLoop&) = delete;
  ~ScriptedLoop() override { shut_down(); }

  void run_until(PlatformClock::time_point deadline) override {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(backend_->mu_);
        if (std::exchange(backend_->woken_, false)) return;
      }
      run_commands();
      while (next_step()) {
      }
      std::unique_lock<std::mutex> lock(backend_->mu_);
      if (!backend_->cv_.wait_until(lock, deadline, [&] {
            return backend_->woken_ || !backend_->commands_.empty();
          }))
        return;
    }
  }

  void shut_down() override {
    if (shut_down_) return;
    shut_down_ = true;
    {
      std::lock_guard<std::mutex> lock(backend_->mu_);
      backend_->attached_ = false;
    }
    run_commands();  // queued before the detach: a finish among them
    end_recording(std::nullopt);
    backend_->loop_thread_.store(std::thread::id());
  }

  meeting::Detector& detector() noexcept { return detector_; }

  // Steps' work (see Script).
  void settle() {
    first_look_ = false;
    backend_->settled_.store(true);
  }
  void lose_connection() {
    end_recording(std::string(kScriptedConnectionLost));
    report_all(detector_.reset());
    detector_.set_own_client(backend_->own_client_);
    first_look_ = true;
    backend_->settled_.store(false);
  }
  void refuse_captures(std::string cause) { refusal_ = std::move(cause); }
  // Frames of the capture of microphone source `source` or of playback
  // stream `sink_input`.
  void sound(std::optional<std::uint32_t> source, std::optional<std::uint32_t> sink_input,
             double seconds, std::int16_t left, std::int16_t right) {
    if (!session_) return;
    std::optional<recording::Mixer::InputId> input;
    if (source && microphone_ && microphone_->device == *source) input = microphone_->input;
    if (sink_input) {
      if (auto it = playback_.find(*sink_input); it != playback_.end()) input = it->second.input;
    }
    if (!input) return;  // nothing captures it: the sound is lost, as on a server
    // A server's fragments: 20 ms at the recording's rate.
    const std::size_t block = session_->request().sample_rate / 50;
    std::vector<std::int16_t> stereo(2 * block);
    for (std::size_t i = 0; i < block; ++i) {
      stereo[2 * i] = left;
      stereo[2 * i + 1] = right;
    }
    const recording::Mixer::Position first = session_->position_at(now_);
    const auto blocks = static_cast<std::size_t>(seconds * 50 + 0.5);
    for (std::size_t b = 0; b < blocks; ++b)
      session_->push(*input, first + static_cast<recording::Mixer::Position>(b * block), stereo,
                     true);
  }

 private:
  struct Capture {
    std::uint32_t device = meeting::kNoIndex;  // the source, or the sink
    recording::Mixer::InputId input = 0;
  };

  void run_commands() {
    std::vector<ScriptedBackend::Command> commands;
    {
      std::lock_guard<std::mutex> lock(backend_->mu_);
      commands.swap(backend_->commands_);
    }
    for (auto& command : commands) command(*this);
  }

  // Runs the next step if it may run now; false when the script holds or
  // is over.
  bool next_step() {
    const auto& steps = backend_->script_.steps();
    if (next_ >= steps.size()) {
      backend_->script_done_.store(true);
      return false;
    }
    const Script::Step& step = steps[next_];
    advance_to(start_ + step.at);
    if ((step.hold == Script::Hold::Recording && records_taken_ < step.count) ||
        (step.hold == Script::Hold::Finish && finishes_done_ < step.count) ||
        (step.hold == Script::Hold::Host && backend_->released_.load() < step.count)) {
      backend_->holding_.store(step.hold);
      return false;
    }
    backend_->holding_.store(Script::Hold::None);
    ++next_;
    if (step.act) step.act(*this);
    round();
    return true;
  }

  // The time moves to `t`, with a round at each of the detector's deadlines
  // on the way, as a loop that waits for them has.
  void advance_to(Clock::time_point t) {
    while (auto due = detector_.next_deadline()) {
      if (*due > t || *due <= now_) break;
      now_ = *due;
      round();
    }
    if (t > now_) now_ = t;
  }

  // One round of the loop: the recording follows the model and writes out
  // its timeline, then the detector's reports.
  void round() {
    if (session_) {
      follow();
      session_->tick(now_);
      if (session_->failure()) end_recording(session_->failure());
    }
    report_all(detector_.evaluate(now_));
  }

  void report_all(std::vector<MonitorEvent> reports) {
    for (auto& report : reports) {
      if (report.kind == MonitorEventKind::Detected) {
        const auto meeting = detector_.meeting_streams();
        reported_meeting_ = meeting ? meeting->meeting : 0;
        report.initial = first_look_;
      } else if (report.kind == MonitorEventKind::Ended) {
        report.meeting = std::exchange(reported_meeting_, 0);
        // The meeting's recording ends with it, before the host hears of
        // the end.
        if (session_ && session_->request().meeting == report.meeting) end_recording(std::nullopt);
      }
      if (report.meeting == 0) report.meeting = reported_meeting_;
      report_(std::move(report));
    }
  }

  void release(std::shared_ptr<RecordingDone> done) {
    if (done) deliver_([done = std::move(done)] { done->set(); });
  }

 public:
  // Commands.
  void start_recording(RecordingRequest request) {
    ++records_taken_;
    end_recording(std::nullopt);
    std::shared_ptr<RecordingDone> done = request.done;
    const auto meeting = detector_.meeting_streams();
    if (request.meeting == 0 || !meeting || meeting->meeting != request.meeting) {
      recording::Session::refuse(request, deliver_, std::nullopt);
      return release(std::move(done));
    }
    session_ = recording::Session::open(std::move(request), now_, deliver_);
    if (!session_) return release(std::move(done));  // refused, and reported so
    done_ = std::move(done);
    follow();
    if (session_->failure()) end_recording(session_->failure());
  }

  void finish_recording(std::uint64_t recording) {
    if (!session_ || session_->recording() != recording) return;  // stale
    end_recording(session_->failure());
    ++finishes_done_;
  }

 private:
  void end_recording(std::optional<std::string> error) {
    if (!session_) return;
    // Out of the member first: the end's handlers may start the next one.
    std::unique_ptr<recording::Session> session = std::move(session_);
    std::shared_ptr<RecordingDone> done = std::move(done_);
    microphone_.reset();
    playback_.clear();
    session->end(std::move(error), now_);
    release(std::move(done));
  }

  // Opens a capture, or fails the recording when captures are refused.
  std::optional<Capture> open(recording::Track track, std::uint32_t device,
                              std::optional<recording::Mixer::InputId> replaced) {
    if (!refusal_.empty()) {
      session_->fail(refusal_);
      if (replaced) session_->remove_input(*replaced);
      return std::nullopt;
    }
    if (!replaced) return Capture{device, session_->add_input(track)};
    // The same capture made again on the stream's new device: the old one's
    // place on the timeline, and its next sound placed by its timing.
    const auto input = session_->replace_input(*replaced, track);
    session_->reanchor(input);
    return Capture{device, input};
  }

  // Captures what the model says the meeting app uses now: the source its
  // capture stream records from, and each of its playback streams on the
  // sink it plays to (captured again there when it moves).
  void follow() {
    const auto meeting = detector_.meeting_streams();
    const std::uint32_t source = meeting ? meeting->capture_source : meeting::kNoIndex;
    if (!microphone_ || (source != meeting::kNoIndex && source != microphone_->device)) {
      microphone_ = open(recording::Track::Microphone, source,
                         microphone_ ? std::optional(microphone_->input) : std::nullopt);
    }
    std::map<std::uint32_t, std::uint32_t> wanted;  // sink input -> sink
    if (meeting) {
      for (const auto& [sink_input, sink] : meeting->playback)
        if (detector_.sink(sink) != nullptr) wanted[sink_input] = sink;
    }
    for (auto it = playback_.begin(); it != playback_.end();) {
      if (wanted.count(it->first) == 0) {
        session_->remove_input(it->second.input);
        it = playback_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [sink_input, sink] : wanted) {
      auto it = playback_.find(sink_input);
      if (it != playback_.end() && it->second.device == sink) continue;
      auto capture = open(recording::Track::Playback, sink,
                          it != playback_.end() ? std::optional(it->second.input) : std::nullopt);
      if (capture) {
        playback_[sink_input] = *capture;
      } else if (it != playback_.end()) {
        playback_.erase(it);
      }
    }
  }

  const std::shared_ptr<ScriptedBackend> backend_;
  const PlatformBackend::Reporter report_;
  const Deliver deliver_;
  meeting::Detector detector_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point now_ = start_;  // the script's time
  std::size_t next_ = 0;            // the next step
  int records_taken_ = 0;
  int finishes_done_ = 0;
  bool first_look_ = true;
  std::uint64_t reported_meeting_ = 0;
  std::string refusal_;
  std::unique_ptr<recording::Session> session_;
  std::shared_ptr<RecordingDone> done_;
  std::optional<Capture> microphone_;
  std::map<std::uint32_t, Capture> playback_;  // by sink input
  bool shut_down_ = false;
};

inline meeting::Detector& Script::loop_detector(ScriptedLoop& loop) { return loop.detector(); }

inline Script& Script::settle() {
  return add([](ScriptedLoop& loop) { loop.settle(); });
}
inline Script& Script::lose_connection() {
  return add([](ScriptedLoop& loop) { loop.lose_connection(); });
}
inline Script& Script::refuse_captures(std::string cause) {
  return add([cause = std::move(cause)](ScriptedLoop& loop) { loop.refuse_captures(cause); });
}
inline Script& Script::source_sound(std::uint32_t source, double seconds, std::int16_t left,
                                    std::int16_t right) {
  return add([=](ScriptedLoop& loop) { loop.sound(source, std::nullopt, seconds, left, right); });
}
inline Script& Script::stream_sound(std::uint32_t sink_input, double seconds, std::int16_t left,
                                    std::int16_t right) {
  return add(
      [=](ScriptedLoop& loop) { loop.sound(std::nullopt, sink_input, seconds, left, right); });
}

inline std::unique_ptr<PlatformLoop> ScriptedBackend::attach(Reporter report, Deliver deliver) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ever_attached_) return nullptr;  // another thread runs this backend's loop
    ever_attached_ = attached_ = true;
  }
  loop_thread_.store(std::this_thread::get_id());
  return std::make_unique<ScriptedLoop>(shared_from_this(), std::move(report), std::move(deliver));
}

inline bool ScriptedBackend::record(RecordingRequest request) {
  return post([request = std::move(request)](ScriptedLoop& loop) mutable {
    loop.start_recording(std::move(request));
  });
}

inline void ScriptedBackend::finish(std::uint64_t recording) {
  post([recording](ScriptedLoop& loop) { loop.finish_recording(recording); });
}

}  // namespace quorvel::testing
