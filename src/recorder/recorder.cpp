#include "recorder/recorder.h"

#include <string>
#include <utility>

#include "recorder/stop_list.h"

namespace quorvel {

// ---------------------------------------------------------------------------
// Creation and destruction

std::shared_ptr<Recorder> Recorder::create() { return std::make_shared<Recorder>(Token{}); }

std::shared_ptr<Recorder> internal::recorder_on(PlatformFactory make) {
  auto recorder = std::make_shared<Recorder>(Recorder::Token{});
  recorder->make_platform_ = std::move(make);
  return recorder;
}

Recorder::Recorder(Token) {}

Recorder::~Recorder() = default;

// ---------------------------------------------------------------------------
// Settings and registration

Recorder& Recorder::set_output_dir(std::string_view utf8_path) {
  settings_.set_output_dir(utf8_path);
  return *this;
}

Recorder& Recorder::set_sample_rate(std::uint32_t hz) {
  settings_.set_sample_rate(hz);
  return *this;
}

Recorder& Recorder::auto_record() noexcept {
  auto_record_enabled_.store(true, std::memory_order_release);
  return *this;
}

Recorder& Recorder::on(std::unique_ptr<EventHandler> handler) {
  dispatcher_.on(std::move(handler));
  return *this;
}

// ---------------------------------------------------------------------------
// Lifecycle commands

void Recorder::stop_all() {
  for (const auto& weak : StopList::process().members()) {
    if (auto recorder = weak.lock()) recorder->stop();
  }
}

Status Recorder::start() {
  // A handler may close the face's handle and drop its reference (free from
  // the PERMISSIONS_GRANTED callback): this call still runs on the recorder.
  const std::shared_ptr<Recorder> keep = shared_from_this();
  emit(Event::permissions_granted());
  for (;;) {
    // Closed by a handler of the event above: nothing is started for a
    // handle that is going away.
    if (dispatcher_.closed())
      return RecorderError(error::PlatformInit{"closed during start"});
    halt();
    // Another start() filled the slot since halt(): that monitor is stopped
    // the same way before this one replaces it.
    std::optional<Status> started = monitor_.fill_if_empty([&](std::shared_ptr<Monitor>& out) {
      const std::uint64_t epoch = meeting_.next_epoch();
      std::shared_ptr<Monitor> monitor =
          make_platform_ ? Monitor::create(make_platform_()) : Monitor::create();
      monitor->on(make_monitor_callback(epoch));
      if (Status status = monitor->start(); !status.ok()) return status;
      out = std::move(monitor);
      return Status{};
    });
    if (!started) continue;
    if (started->ok()) StopList::process().add(keep);
    return std::move(*started);
  }
}

void Recorder::stop() {
  // A MeetingEnded handler may close the face's handle and drop its
  // reference while this call goes on.
  const std::shared_ptr<Recorder> keep = shared_from_this();
  halt();
}

void Recorder::close() {
  // Called from a handler, the face may release its reference right after:
  // the dispatch under way holds its own reference until it ends.
  dispatcher_.close();
  // Then the stop, whose events no handler hears any more; a recording is
  // still finished.
  halt();
}

void Recorder::halt() {
  MonitorSlot::Held held = monitor_.take();
  if (held.forked) {
    // Started by the parent: its thread, and whoever held its locks at the
    // fork, do not exist here. It is left as it is, never touched again; its
    // recording is the parent's to finish.
    static_cast<void>(new std::shared_ptr<Monitor>(std::move(held.monitor)));
  }
  std::optional<ActiveRecording> recording;
  std::optional<std::string> ended = meeting_.forget(recording, !held.forked);
  if (held.forked && recording) recording->dismiss();
  const auto deadline = PlatformClock::now() + kStopWait;
  if (held.monitor) held.monitor->stop();
  if (ended) emit(Event(payload::MeetingEnded{std::move(*ended)}));
  if (recording) recording->end();
  if (!held.forked) wait_finishing(deadline);
}

void Recorder::wait_finishing(PlatformClock::time_point deadline) {
  for (const FinishingRecording& f : meeting_.unfinished()) {
    // On the dispatch thread that delivers its end, the end comes once the
    // handler that called this returns: waiting here would wait for this
    // very thread.
    if (auto monitor = f.monitor.lock(); monitor && monitor->on_dispatch_thread()) continue;
    if (f.done->is_set()) continue;
    block_with_hook([&] { return f.done->wait_until(deadline); });
  }
}

void Recorder::record() {
  const RecorderSettings settings = settings_.get();
  MonitorSlot::Held held = monitor_.peek();
  if (held.forked) {
    // The parent's meeting and monitor: a forked child starts afresh.
    halt();
    return;
  }
  std::optional<std::string> failure = meeting_.request_recording(
      held.monitor, settings.output_dir, settings.sample_rate,
      [self = shared_from_this()](const Event& event) { self->emit(event); },
      [self = weak_from_this()](std::uint64_t over) {
        if (auto recorder = self.lock()) recorder->recording_over(over);
      });
  if (failure) emit(Event(payload::Error{std::move(*failure)}));
}

void Recorder::recording_over(std::uint64_t recording) { meeting_.recording_over(recording); }

// ---------------------------------------------------------------------------
// Meeting reports

void Recorder::handle_monitor_event(MonitorEvent event) {
  handle_report(std::move(event), std::nullopt);
}

void Recorder::handle_report(MonitorEvent event, ReportEpoch epoch) {
  switch (event.kind) {
    case MonitorEventKind::Detected: {
      const std::optional<bool> requested =
          meeting_.detected(epoch, event.app, event.meeting, event.initial);
      if (!requested) return;
      emit(Event(payload::MeetingDetected{std::move(event.app), event.pid}));
      // Read after the handlers ran: a handler that turns automatic
      // recording on gets this very meeting recorded.
      if (*requested || auto_record_enabled_.load(std::memory_order_acquire)) record();
      return;
    }
    case MonitorEventKind::Updated: {
      if (!event.title) return;
      if (!meeting_.current(epoch)) return;
      emit(Event(payload::MeetingUpdated{std::move(event.app), std::move(*event.title)}));
      return;
    }
    case MonitorEventKind::Ended: {
      std::optional<ActiveRecording> recording;
      if (!meeting_.meeting_ending(epoch, recording)) return;
      // On the dispatch thread: the recording is finished by the sound
      // thread, its end events delivered here after MeetingEnded.
      if (recording) recording->end();
      emit(Event(payload::MeetingEnded{std::move(event.app)}));
      meeting_.meeting_ended(epoch);
      return;
    }
    case MonitorEventKind::Speakers: {
      if (!meeting_.current(epoch)) return;
      emit(Event(payload::SpeakerChanged{std::move(event.app), std::move(event.speakers)}));
      return;
    }
    case MonitorEventKind::Failed: {
      if (!meeting_.current(epoch)) return;
      // The monitor is dead: what it reported is over. Its platform has
      // finished a recording it ran while the thread unwound.
      std::optional<ActiveRecording> recording;
      std::optional<std::string> ended = meeting_.forget(recording, false);
      if (recording) recording->dismiss();
      emit(Event(payload::Error{std::move(event.message)}));
      if (ended) emit(Event(payload::MeetingEnded{std::move(*ended)}));
      return;
    }
  }
}

MonitorCallback Recorder::make_monitor_callback() {
  return std::make_shared<const std::function<void(MonitorEvent)>>(
      [self = shared_from_this()](MonitorEvent event) {
        self->handle_report(std::move(event), std::nullopt);
      });
}

MonitorCallback Recorder::make_monitor_callback(std::uint64_t epoch) {
  return std::make_shared<const std::function<void(MonitorEvent)>>(
      [self = shared_from_this(), epoch](MonitorEvent event) {
        self->handle_report(std::move(event), epoch);
      });
}

void Recorder::begin_recording(ActiveRecording recording) {
  std::optional<ActiveRecording> previous;
  meeting_.begin_recording(std::move(recording), previous);
  // Its stop action runs without the lock: it may need the interpreter's.
}

// ---------------------------------------------------------------------------
// Observers

RecorderSettings Recorder::settings() const { return settings_.get(); }

bool Recorder::auto_record_enabled() const noexcept {
  return auto_record_enabled_.load(std::memory_order_acquire);
}

MeetingView Recorder::meeting() const { return meeting_.view(); }

bool Recorder::monitoring() const { return monitor_.occupied(); }

std::size_t Recorder::handler_count() const noexcept { return dispatcher_.handler_count(); }

}  // namespace quorvel
