#include "monitor/pulse/platform.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace quorvel::pulse {

// ---------------------------------------------------------------------------
// PlatformLink

bool PlatformLink::post(Command command) {
  MutexLock lock(mu_);
  if (!connected_ || loop_ == nullptr) return false;
  commands_.push_back(std::move(command));
  // Under the lock, so that neither can be freed meanwhile; the calls only
  // write to the loop's wake-up pipe and to the signal's eventfd.
  api_->mainloop_wakeup(loop_);
  if (signal_ != nullptr) signal_->ring();
  return true;
}

bool PlatformLink::connected() const {
  MutexLock lock(mu_);
  return connected_;
}

// ---------------------------------------------------------------------------
// Platform

std::unique_ptr<Platform> Platform::attach(std::shared_ptr<PlatformLink> link,
                                           Reporter report, Clock::duration grace) {
  const Api* api = pulse::api();
  if (api == nullptr || link == nullptr) return nullptr;
  std::unique_ptr<pa_mainloop, LoopDeleter> loop(api->mainloop_new(), LoopDeleter{api});
  if (!loop) return nullptr;
  {
    MutexLock lock(link->mu_);
    if (link->attached_) return nullptr;
    link->attached_ = true;
    link->api_ = api;
    link->loop_ = loop.get();
  }
  std::unique_ptr<Platform> platform(
      new Platform(*api, std::move(loop), link, std::move(report), grace));
  {
    MutexLock lock(link->mu_);
    link->signal_ = &platform->signal_;
  }
  platform->connect_if_due(Clock::now());
  return platform;
}

Platform::Platform(const Api& api, std::unique_ptr<pa_mainloop, LoopDeleter> loop,
                   std::shared_ptr<PlatformLink> link, Reporter report,
                   Clock::duration grace)
    : api_(api),
      loop_(std::move(loop)),
      link_(std::move(link)),
      report_(std::move(report)),
      detector_(grace),
      connection_(api, api.mainloop_get_api(loop_.get()), detector_) {}

void Platform::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  {
    MutexLock lock(link_->mu_);
    link_->attached_ = false;
    link_->connected_ = false;
    link_->loop_ = nullptr;
    link_->signal_ = nullptr;
  }
  // Commands queued before the detach still run: the stop actions of a
  // recording that the recorder's stop ended.
  run_commands();
  end_recording(std::nullopt);
  connection_.close();
}

Platform::~Platform() {
  try {
    shut_down();
  } catch (...) {
    // A handler failed while the end was reported; the files are finished.
  }
  recording_.reset();
  connection_.close();
}

void Platform::start_recording(RecordingRequest request) {
  // One recording per recorder, one recorder per monitor: a second start
  // can only follow the first's stop actions in this queue. Should one not,
  // the older recording ends first.
  end_recording(std::nullopt);
  if (connection_.context() == nullptr) {
    request.over(request.generation);
    request.emit(Event(payload::Error{kConnectionLost}));
    return;
  }
  recording_ = RecordingSession::start(api_, connection_.context(), std::move(request), detector_,
                                       Clock::now());
}

void Platform::stop_capture(std::uint64_t generation, CapturePart part) {
  if (recording_ && recording_->generation() == generation) recording_->stop(part);
}

void Platform::end_recording(std::optional<std::string> error) {
  if (!recording_) return;
  // Out of the member first: the end's handlers may start the next one.
  std::unique_ptr<RecordingSession> recording = std::move(recording_);
  recording->end(std::move(error));
}

void Platform::service_recording(Clock::time_point now) {
  if (!recording_) return;
  recording_->follow(detector_);
  recording_->tick(now);
  if (recording_->failure()) {
    end_recording(recording_->failure());
  } else if (recording_->stopped()) {
    end_recording(std::nullopt);
  }
}

void Platform::set_connected(bool connected) {
  MutexLock lock(link_->mu_);
  link_->connected_ = connected;
}

void Platform::connect_if_due(Clock::time_point now) {
  if (connection_.state() != Connection::State::Closed || now < next_attempt_) return;
  next_attempt_ = now + kReconnectInterval;
  connection_.open();
}

void Platform::connection_lost(Clock::time_point now) {
  end_recording(std::string(kConnectionLost));
  connection_.close();
  set_connected(false);
  next_attempt_ = now + kReconnectInterval;
  // A current meeting ends with the connection: nothing more can be known
  // about it, and a recording of it has lost its streams.
  report_all(detector_.reset());
}

void Platform::run_commands() {
  // Before the commands are taken: a command queued after this rings again.
  signal_.clear();
  std::vector<PlatformLink::Command> commands;
  {
    MutexLock lock(link_->mu_);
    commands.swap(link_->commands_);
  }
  for (auto& command : commands) command(*this);
}

void Platform::report_all(std::vector<MonitorEvent> reports) {
  for (auto& report : reports) report_(std::move(report));
}

void Platform::run_until(Clock::time_point deadline) {
  for (;;) {
    Clock::time_point now = Clock::now();
    if (connection_.state() == Connection::State::Failed) connection_lost(now);
    connect_if_due(now);
    if (connection_.state() == Connection::State::Ready && !link_->connected())
      set_connected(true);
    run_commands();
    service_recording(now);
    titles_.poll(now, detector_);
    report_all(detector_.evaluate(now));

    now = Clock::now();
    if (now >= deadline) return;
    Clock::time_point wake = std::min(deadline, now + kLongestWait);
    if (auto due = detector_.next_deadline()) wake = std::min(wake, *due);
    if (connection_.state() == Connection::State::Closed) wake = std::min(wake, next_attempt_);
    const bool paced = recording_ && recording_->started() && signal_.valid();
    if (paced && !draining_ && pace(wake)) continue;
    now = Clock::now();
    const auto wait = draining_ ? std::chrono::microseconds::zero()
                                : std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::max(wake - now, Clock::duration::zero()));
    // One iteration of the loop, split so that the wait is bounded.
    int dispatched = -1;
    if (api_.mainloop_prepare(loop_.get(), static_cast<int>(wait.count())) < 0 ||
        api_.mainloop_poll(loop_.get()) < 0 ||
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

bool Platform::pace(Clock::time_point wake) {
  const Clock::time_point until = std::min(wake, batch_start_ + kRecordingBatch);
  if (until > Clock::now() && signal_.wait_until(until)) return true;
  batch_start_ = Clock::now();
  return false;
}

}  // namespace quorvel::pulse
