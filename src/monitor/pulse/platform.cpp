#include "monitor/pulse/platform.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace quorvel::pulse {

std::shared_ptr<PlatformBackend> make_backend() {
  if (api() == nullptr) return nullptr;
  return std::make_shared<Backend>();
}

// ---------------------------------------------------------------------------
// Backend

Backend::Backend() : pid_(::getpid()) {}

bool Backend::forked() const noexcept { return ::getpid() != pid_; }

bool Backend::post(Command command) {
  if (forked()) return false;
  MutexLock lock(mu_);
  if (!connected_ || loop_ == nullptr) return false;
  commands_.push_back(std::move(command));
  wake_loop();
  return true;
}

void Backend::ring() noexcept {
  if (forked()) return;
  MutexLock lock(mu_);
  if (loop_ != nullptr) wake_loop();
}

void Backend::wake_loop() noexcept {
  pending_.store(true, std::memory_order_release);
  // Under the lock, so that neither can be freed meanwhile; the calls only
  // write to the loop's wake-up pipe and to the signal's eventfd.
  api_->mainloop_wakeup(loop_);
  if (signal_ != nullptr) signal_->ring();
}

bool Backend::connected() const {
  if (forked()) return false;
  MutexLock lock(mu_);
  return connected_;
}

std::unique_ptr<PlatformLoop> Backend::attach(Reporter report, Deliver deliver) {
  if (forked()) return nullptr;
  return Loop::attach(shared_from_this(), std::move(report), kGracePeriod, std::move(deliver));
}

void Backend::wake() noexcept {
  if (forked()) return;
  woken_.store(true, std::memory_order_release);
  MutexLock lock(mu_);
  if (api_ != nullptr && loop_ != nullptr) api_->mainloop_wakeup(loop_);
  if (signal_ != nullptr) signal_->ring();
}

bool Backend::record(RecordingRequest request) {
  return post([request = std::move(request)](Loop& platform) mutable {
    platform.start_recording(std::move(request));
  });
}

void Backend::finish(std::uint64_t recording) {
  // Refused only when the thread is gone or disconnected, and then it has
  // finished the recording itself, or is finishing it now (shut_down).
  post([recording](Loop& platform) { platform.finish_recording(recording); });
}

bool Backend::settled() const noexcept {
  return settled_.load(std::memory_order_acquire);
}

std::string_view Backend::refusal() const noexcept {
  // A meeting is only ever reported over a connection: one that never came
  // up means no server, which hosts know by the generic text.
  return ever_connected_.load(std::memory_order_acquire) ? std::string_view(kConnectionLost)
                                                         : kUnsupportedRecording;
}

bool Backend::on_loop_thread() const noexcept {
  return loop_thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// ---------------------------------------------------------------------------
// Loop

std::unique_ptr<Loop> Loop::attach(std::shared_ptr<Backend> link, Reporter report,
                                   Clock::duration grace, Deliver deliver) {
  if (!deliver) deliver = [](std::function<void()> item) { item(); };
  const Api* api = pulse::api();
  if (api == nullptr || link == nullptr) return nullptr;
  std::unique_ptr<pa_mainloop, MainloopFree> loop(api->mainloop_new(), MainloopFree{api});
  if (!loop) return nullptr;
  {
    MutexLock lock(link->mu_);
    if (link->attached_) return nullptr;
    link->attached_ = true;
    link->api_ = api;
    link->loop_ = loop.get();
  }
  std::unique_ptr<Loop> platform(
      new Loop(*api, std::move(loop), link, std::move(report), std::move(deliver), grace));
  {
    MutexLock lock(link->mu_);
    link->signal_ = &platform->signal_;
  }
  link->loop_thread_.store(std::this_thread::get_id(), std::memory_order_release);
  platform->connect_if_due(Clock::now());
  return platform;
}

Loop::Loop(const Api& api, std::unique_ptr<pa_mainloop, MainloopFree> loop,
           std::shared_ptr<Backend> link, Reporter report, Deliver deliver,
           Clock::duration grace)
    : api_(api),
      loop_(std::move(loop)),
      link_(std::move(link)),
      report_(std::move(report)),
      deliver_(std::move(deliver)),
      detector_(grace),
      connection_(api, api.mainloop_get_api(loop_.get()), detector_),
      titles_([weak = std::weak_ptr<Backend>(link_)](std::uint64_t meeting, std::string name) {
        // On the title thread: the name goes to the sound thread, which
        // takes it only for the meeting it was found for.
        if (auto link = weak.lock()) {
          link->post([meeting, name = std::move(name)](Loop& platform) {
            const auto current = platform.detector().meeting_streams();
            if (!current || current->meeting != meeting) return;
#if QUORVEL_WITH_ATSPI
            if (platform.bus_titled_ == meeting) return;
#endif
            // The same rules as the bus's frames: a tab's sound state is
            // no part of the title.
            if (auto title = atspi::frame_title(name)) platform.detector().set_window_title(*title);
          });
        }
      })
#if QUORVEL_WITH_ATSPI
      ,
      // --- accessibility bus hook (see follow_people) ---
      people_(
          [weak = std::weak_ptr<Backend>(link_)](std::uint64_t meeting,
                                                      std::vector<std::string> names) {
            if (auto link = weak.lock()) {
              link->post([meeting, names = std::move(names)](Loop& platform) mutable {
                const auto current = platform.detector().meeting_streams();
                if (!current || current->meeting != meeting || current->app == nullptr)
                  return;
                MonitorEvent speakers{};
                speakers.kind = MonitorEventKind::Speakers;
                speakers.app = std::string(current->app->display_name);
                speakers.pid = current->pid;
                speakers.speakers = std::move(names);
                speakers.meeting = meeting;
                platform.report_all({std::move(speakers)});
              });
            }
          },
          [weak = std::weak_ptr<Backend>(link_), app = people_app_](
              std::uint64_t meeting, const std::string& name) {
            const KnownApp* known = app->load(std::memory_order_acquire);
            if (known == nullptr || !window_title(name, *known)) return false;
            if (auto link = weak.lock()) {
              link->post([meeting, name](Loop& platform) {
                const auto current = platform.detector().meeting_streams();
                if (!current || current->meeting != meeting) return;
                platform.bus_titled_ = meeting;
                platform.detector().set_window_title(name);
              });
            }
            return true;
          })
#endif
{}

#if QUORVEL_WITH_ATSPI
void Loop::follow_people() {
  // Only a change of the model, or a meeting's beginning or end (which
  // changes no stream), can change the meeting (see WindowTitles).
  if (detector_.version() == people_version_ && detector_.in_meeting() == people_in_meeting_)
    return;
  people_version_ = detector_.version();
  people_in_meeting_ = detector_.in_meeting();
  const auto meeting = detector_.meeting_streams();
  const std::uint32_t main = !meeting                ? 0
                             : meeting->pid != 0     ? meeting->pid
                                                     : meeting->claimed_pid;
  people_app_->store(meeting ? meeting->app : nullptr, std::memory_order_release);
  people_.watch(meeting ? meeting->meeting : 0, main);
}
#endif

void Loop::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  {
    MutexLock lock(link_->mu_);
    link_->attached_ = false;
    link_->connected_ = false;
    link_->loop_ = nullptr;
    link_->signal_ = nullptr;
  }
  // Before a recording's end is handed over (a host may exit as soon as it
  // is delivered, and the exit frees libXau's state): the title thread lets
  // go of X11 first, unless a display that does not answer holds it.
  titles_.stop(kTitlesStopWait);
#if QUORVEL_WITH_ATSPI
  people_.stop(kTitlesStopWait);
#endif
  // Commands queued before the detach still run: the finish of a recording
  // that the recorder's stop ended.
  run_commands();
  end_recording(std::nullopt);
  connection_.close();
  link_->loop_thread_.store(std::thread::id(), std::memory_order_release);
}

Loop::~Loop() {
  try {
    shut_down();
  } catch (...) {
    // A handler failed while the end was reported; the files are finished.
  }
  recording_.reset();
  connection_.close();
}

void Loop::release(std::shared_ptr<RecordingDone> done) {
  if (done) deliver_([done = std::move(done)] { done->set(); });
}

void Loop::start_recording(RecordingRequest request) {
  // One recording per recorder, one recorder per monitor: a second start
  // can only follow the first's finish in this queue. Should one not, the
  // older recording ends first.
  end_recording(std::nullopt);
  std::shared_ptr<RecordingDone> done = request.done;
  auto refuse = [&](std::optional<std::string> error) {
    recording::Session::refuse(request, deliver_, std::move(error));
    release(std::move(done));
  };
  if (connection_.context() == nullptr) return refuse(std::string(kConnectionLost));
  // The request was made for a meeting that has ended since (its end is
  // being reported, or was): nothing is recorded outside a meeting, and the
  // recorder has nothing to hear of it.
  const auto meeting = detector_.meeting_streams();
  if (request.meeting == 0 || !meeting || meeting->meeting != request.meeting)
    return refuse(std::nullopt);
  recording_ = Captures::start(api_, api_.mainloop_get_api(loop_.get()), connection_.context(),
                               std::move(request), detector_, Clock::now(), deliver_,
                               [weak = std::weak_ptr<Backend>(link_)] {
                                 if (auto link = weak.lock()) link->ring();
                               });
  if (recording_) {
    recording_done_ = std::move(done);
  } else {
    release(std::move(done));  // refused, and reported so, by the session
  }
}

void Loop::finish_recording(std::uint64_t recording) {
  if (!recording_ || recording_->recording() != recording) return;
  const Clock::time_point stopped = Clock::now();
  // The sound the server has already sent belongs to the recording: it was
  // captured before the stop. It goes into the files first.
  drain();
  // So does what was captured just before the stop and is still on its way:
  // the files end at the stop with sound, not with the silence of what had
  // not come in yet. Waited for on this loop, for at most kStopCatchUp.
  const Clock::time_point deadline = stopped + kStopCatchUp;
  while (recording_ && recording_->recording() == recording && !recording_->failure() &&
         !recording_->covers(stopped)) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    if (api_.mainloop_prepare(loop_.get(), static_cast<int>(wait.count()) + 1) < 0 ||
        api_.mainloop_poll(loop_.get()) < 0 || api_.mainloop_dispatch(loop_.get()) < 0)
      break;
  }
  if (recording_ && recording_->recording() == recording)
    end_recording(recording_->failure(), stopped);
}

void Loop::drain() {
  // The loop sits between rounds here.
  for (int round = 0; round < kFinishRounds && recording_; ++round) {
    if (api_.mainloop_prepare(loop_.get(), 0) < 0 || api_.mainloop_poll(loop_.get()) < 0 ||
        api_.mainloop_dispatch(loop_.get()) <= 0)
      break;
  }
}

void Loop::end_recording(std::optional<std::string> error,
                         std::optional<Clock::time_point> at) {
  if (!recording_) return;
  // Out of the member first: the end's handlers may start the next one.
  std::unique_ptr<Captures> recording = std::move(recording_);
  std::shared_ptr<RecordingDone> done = std::move(recording_done_);
  recording->end(std::move(error), at);
  release(std::move(done));
}

void Loop::service_recording(Clock::time_point now) {
  if (!recording_) return;
  // Everything the server has sent is placed before the timeline is written
  // out up to now: blocks it buffered while this thread did not run (the
  // machine was busy) are then on time, not late.
  drain();
  if (!recording_) return;
  recording_->follow();
  recording_->tick(std::max(now, Clock::now()));
  if (recording_->failure()) end_recording(recording_->failure());
}

void Loop::set_connected(bool connected) {
  link_connected_ = connected;
  if (connected) failed_attempts_ = 0;
  if (connected) link_->ever_connected_.store(true, std::memory_order_release);
  if (!connected) link_->settled_.store(false, std::memory_order_release);
  MutexLock lock(link_->mu_);
  link_->connected_ = connected;
}

void Loop::connect_if_due(Clock::time_point now) {
  if (connection_.state() != Connection::State::Closed || now < next_attempt_) return;
  Clock::duration interval = kReconnectInterval;
  for (int i = kSteadyAttempts; i < failed_attempts_ && interval < kLongestReconnect; ++i)
    interval *= 2;
  next_attempt_ = now + std::min(interval, kLongestReconnect);
  if (!link_connected_) ++failed_attempts_;
  connection_.open();
}

void Loop::connection_lost(Clock::time_point now) {
  end_recording(std::string(kConnectionLost));
  connection_.close();
  const bool was_connected = link_connected_;
  set_connected(false);
  // A lost connection is tried again soon; a failed attempt keeps the
  // interval connect_if_due chose.
  next_attempt_ = was_connected ? now + kReconnectInterval
                                : std::max(next_attempt_, now + kReconnectInterval);
  // A current meeting ends with the connection: nothing more can be known
  // about it, and a recording of it has lost its streams.
  report_all(detector_.reset());
}

void Loop::run_commands() {
  // Before the commands are taken: a command queued after this rings again.
  signal_.clear();
  std::vector<Backend::Command> commands;
  {
    MutexLock lock(link_->mu_);
    commands.swap(link_->commands_);
    link_->pending_.store(false, std::memory_order_relaxed);
  }
  for (auto& command : commands) command(*this);
}

void Loop::report_all(std::vector<MonitorEvent> reports) {
  for (auto& report : reports) {
    switch (report.kind) {
      case MonitorEventKind::Detected: {
        const auto meeting = detector_.meeting_streams();
        reported_meeting_ = meeting ? meeting->meeting : 0;
        report.initial = connection_.state() == Connection::State::Ready &&
                         Clock::now() - ready_since_ <= kFirstLook;
        break;
      }
      case MonitorEventKind::Ended:
        report.meeting = std::exchange(reported_meeting_, 0);
        break;
      default:
        break;
    }
    if (report.meeting == 0) report.meeting = reported_meeting_;
    const bool ends_recording = report.kind == MonitorEventKind::Ended && recording_ &&
                                recording_->meeting() == report.meeting;
    report_(std::move(report));
    // The meeting's recording ends with it, here, whenever the host's
    // thread gets to the report and finishes it (a stale finish then): a
    // host that stalls must not pad the files with the silence after it.
    if (ends_recording) end_recording(std::nullopt);
  }
}

void Loop::run_until(Clock::time_point deadline) {
  for (;;) {
    if (link_->woken_.exchange(false, std::memory_order_acq_rel)) return;
    Clock::time_point now = Clock::now();
    if (connection_.state() == Connection::State::Failed) connection_lost(now);
    connect_if_due(now);
    if (connection_.state() == Connection::State::Ready && !link_connected_) {
      ready_since_ = now;
      set_connected(true);
    }
    if (link_connected_ && now - ready_since_ > kFirstLook &&
        !link_->settled_.load(std::memory_order_relaxed))
      link_->settled_.store(true, std::memory_order_release);
    run_commands();
    service_recording(now);
    report_all(detector_.evaluate(now));
    // After the evaluation, which is where a meeting begins or ends: the
    // loop may sleep long before its next round, and the titles and the
    // people must follow the meeting now.
    titles_.poll(now, detector_);
#if QUORVEL_WITH_ATSPI
    follow_people();
#endif

    now = Clock::now();
    if (now >= deadline) return;
    Clock::time_point wake = std::min(deadline, now + kLongestWait);
    if (auto due = detector_.next_deadline()) wake = std::min(wake, *due);
    if (connection_.state() == Connection::State::Closed) wake = std::min(wake, next_attempt_);
    if (link_connected_ && !link_->settled_.load(std::memory_order_relaxed))
      wake = std::min(wake, ready_since_ + kFirstLook + std::chrono::milliseconds(1));
    const bool paced = recording_ && recording_->started() && signal_.valid();
    if (paced && !draining_ && pace(wake)) continue;
    now = Clock::now();
    const auto wait = draining_ ? std::chrono::microseconds::zero()
                                : std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::max(wake - now, Clock::duration::zero()));
    // One iteration of the loop, split so that the wait is bounded.
    int dispatched = -1;
    bool prepared = api_.mainloop_prepare(loop_.get(), static_cast<int>(wait.count())) >= 0;
    // Preparing empties the loop's wake-up pipe, so a command queued since
    // run_commands (a handler of this round's reports asking to record) has
    // lost its wake-up: ring again, or it would wait out the whole poll.
    if (prepared && (link_->pending_.load(std::memory_order_acquire) ||
                     link_->woken_.load(std::memory_order_acquire)))
      api_.mainloop_wakeup(loop_.get());
    if (!prepared || api_.mainloop_poll(loop_.get()) < 0 ||
        (dispatched = api_.mainloop_dispatch(loop_.get())) < 0) {
      // A loop that cannot run (it was asked to quit, or polling failed):
      // wait as a plain poller would, and try again from the next round.
      std::this_thread::sleep_until(wake);
    }
    // libpulse reads one packet of a plain socket per wake-up (shared
    // memory it drains): a batch is taken by polling without waiting until
    // a round finds nothing to do, or the backlog would only grow.
    draining_ = paced && dispatched > 0;
  }
}

bool Loop::pace(Clock::time_point wake) {
  const Clock::time_point until = std::min(wake, batch_start_ + kRecordingBatch);
  if (until > Clock::now() && signal_.wait_until(until)) return true;
  batch_start_ = Clock::now();
  return false;
}

}  // namespace quorvel::pulse
