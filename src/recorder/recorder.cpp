#include "recorder/recorder.h"

#include <system_error>

#include "recorder/log.h"

namespace quorvel {

// ---------------------------------------------------------------------------
// ActiveRecording

ActiveRecording::ActiveRecording(StopAction stop_first, StopAction stop_second)
    : stop_first_(std::move(stop_first)), stop_second_(std::move(stop_second)) {}

ActiveRecording::ActiveRecording(ActiveRecording&& other) noexcept
    : stop_first_(std::exchange(other.stop_first_, nullptr)),
      stop_second_(std::exchange(other.stop_second_, nullptr)) {}

ActiveRecording::~ActiveRecording() { end(); }

void ActiveRecording::dismiss() noexcept {
  stop_first_ = nullptr;
  stop_second_ = nullptr;
}

void ActiveRecording::end() {
  // Each action is taken out before it runs, so it runs at most once, and is
  // released right after.
  if (StopAction first = std::exchange(stop_first_, nullptr)) first();
  if (StopAction second = std::exchange(stop_second_, nullptr)) second();
}

// ---------------------------------------------------------------------------
// Dispatch frames
//
// Each emit pushes a frame on a per-thread stack. A registration made while
// the calling thread dispatches on the same recorder goes to the outermost
// such frame and is appended when that frame is popped.

class Recorder::DispatchFrame {
 public:
  explicit DispatchFrame(Recorder& recorder) noexcept : recorder_(recorder), outer_(top_) {
    top_ = this;
  }

  ~DispatchFrame() {
    top_ = outer_;
    if (!deferred_.empty()) recorder_.register_now(std::move(deferred_));
  }

  DispatchFrame(const DispatchFrame&) = delete;
  DispatchFrame& operator=(const DispatchFrame&) = delete;

  // The outermost frame of this thread dispatching on `recorder`, or null.
  static DispatchFrame* outermost_for(const Recorder& recorder) noexcept {
    DispatchFrame* found = nullptr;
    for (DispatchFrame* f = top_; f != nullptr; f = f->outer_) {
      if (&f->recorder_ == &recorder) found = f;
    }
    return found;
  }

  void defer(std::unique_ptr<EventHandler> handler) { deferred_.push_back(std::move(handler)); }

 private:
  static thread_local DispatchFrame* top_;

  Recorder& recorder_;
  DispatchFrame* const outer_;
  std::vector<std::unique_ptr<EventHandler>> deferred_;
};

thread_local Recorder::DispatchFrame* Recorder::DispatchFrame::top_ = nullptr;

// ---------------------------------------------------------------------------
// Creation and destruction

std::shared_ptr<Recorder> Recorder::create() { return std::make_shared<Recorder>(Token{}); }

Recorder::Recorder(Token) {
  std::error_code ec;
  Path cwd = std::filesystem::current_path(ec);
  settings_.output_dir = ec ? Path(".") : std::move(cwd);
}

Recorder::~Recorder() {
  // Fields go in a fixed order: the output directory; the handlers, first
  // registered first, then the list; the meeting app, then a recording (its
  // stop actions run); last the monitor slot's reference.
  Path().swap(settings_.output_dir);
  for (auto& handler : handlers_) handler.reset();
  handlers_.clear();
  published_.store(nullptr, std::memory_order_relaxed);
  blocks_.clear();
  std::string().swap(state_.meeting_app);
  state_.recording.reset();
  monitor_.reset();
}

// ---------------------------------------------------------------------------
// Settings and registration

Recorder& Recorder::set_output_dir(std::string_view utf8_path) {
  Path path(utf8_path);  // a plain copy of the bytes, made before locking
  MutexLock lock(settings_mu_);
  settings_.output_dir.swap(path);
  return *this;
}

Recorder& Recorder::set_sample_rate(std::uint32_t hz) {
  MutexLock lock(settings_mu_);
  settings_.sample_rate = hz;
  return *this;
}

Recorder& Recorder::auto_record() noexcept {
  auto_record_enabled_.store(true, std::memory_order_release);
  return *this;
}

Recorder& Recorder::on(std::unique_ptr<EventHandler> handler) {
  if (DispatchFrame* frame = DispatchFrame::outermost_for(*this)) {
    frame->defer(std::move(handler));
    return *this;
  }
  std::vector<std::unique_ptr<EventHandler>> one;
  one.push_back(std::move(handler));
  register_now(std::move(one));
  return *this;
}

void Recorder::register_now(std::vector<std::unique_ptr<EventHandler>> handlers) {
  MutexLock lock(registration_mu_);
  handlers_.reserve(handlers_.size() + handlers.size());
  for (auto& handler : handlers) {
    const HandlerBlock* current = published_.load(std::memory_order_relaxed);
    const std::size_t count = current ? current->count.load(std::memory_order_relaxed) : 0;
    if (current == nullptr || count == current->capacity) {
      auto grown = std::make_unique<HandlerBlock>(count == 0 ? 8 : 2 * count);
      for (std::size_t i = 0; i < count; ++i) grown->items[i] = current->items[i];
      grown->items[count] = handler.get();
      grown->count.store(count + 1, std::memory_order_relaxed);
      blocks_.push_back(std::move(grown));
      published_.store(blocks_.back().get(), std::memory_order_release);
    } else {
      // Only this thread writes the slot past `count`; readers see it once
      // the new count is published.
      auto* block = const_cast<HandlerBlock*>(current);
      block->items[count] = handler.get();
      block->count.store(count + 1, std::memory_order_release);
    }
    handlers_.push_back(std::move(handler));
  }
}

std::size_t Recorder::handler_count() const noexcept {
  const HandlerBlock* block = published_.load(std::memory_order_acquire);
  return block ? block->count.load(std::memory_order_acquire) : 0;
}

void Recorder::emit(const Event& event) {
  QV_LOG(Info, log::describe(event));
  DispatchFrame frame(*this);
  const HandlerBlock* block = published_.load(std::memory_order_acquire);
  if (block == nullptr) return;
  const std::size_t count = block->count.load(std::memory_order_acquire);
  const EventHandler* const* items = block->items.get();
  for (std::size_t i = 0; i < count; ++i) (*items[i])(event);
}

// ---------------------------------------------------------------------------
// Lifecycle commands

Status Recorder::start() {
  emit(Event::permissions_granted());

  std::shared_ptr<Monitor> previous;
  {
    // Held from creation to storing, so that a concurrent stop() either finds
    // the slot as it was before this start or stops the new monitor.
    MutexLock lock(monitor_mu_);
    std::shared_ptr<Monitor> monitor = Monitor::create();
    monitor->on(make_monitor_callback());
    if (Status status = monitor->start(); !status.ok()) return status;
    previous = std::exchange(monitor_, std::move(monitor));
    // A second start replaces the running monitor: stop it rather than leave
    // its thread, and the recorder its callback holds, alive for good.
    if (previous) previous->stop();
  }
  return {};
}

void Recorder::stop() {
  std::shared_ptr<Monitor> monitor;
  {
    MutexLock lock(monitor_mu_);
    monitor = std::move(monitor_);
    if (monitor) monitor->stop();
  }
  monitor.reset();

  MutexLock lock(state_mu_);
  if (state_.recording) {
    state_.recording->end();
    state_.recording.reset();
  }
}

void Recorder::record() {
  Path output_dir;
  std::uint32_t sample_rate;
  {
    MutexLock lock(settings_mu_);
    output_dir = settings_.output_dir;
    sample_rate = settings_.sample_rate;
  }
  std::shared_ptr<Monitor> monitor;
  {
    MutexLock lock(monitor_mu_);
    monitor = monitor_;
  }
  std::optional<RecorderError> failure;
  {
    MutexLock lock(state_mu_);
    if (!state_.in_meeting || state_.recording) return;
    const std::uint64_t generation = recording_generation_ + 1;
    // Handed over under the state mutex, so that the platform's report of
    // this recording's end (recording_over) finds it stored.
    RecordingRequest request{
        generation,
        state_.meeting_app,
        std::move(output_dir),
        sample_rate,
        [self = shared_from_this()](const Event& event) { self->emit(event); },
        [self = weak_from_this()](std::uint64_t over) {
          if (auto recorder = self.lock()) recorder->recording_over(over);
        }};
    if (monitor && monitor->record(std::move(request))) {
      recording_generation_ = generation;
      // The stop actions only ask the platform thread to end each capture;
      // it finishes the files and reports the end on its own thread.
      std::weak_ptr<Monitor> weak = monitor;
      state_.recording.emplace(
          [weak, generation] {
            if (auto m = weak.lock()) m->stop_capture(generation, CapturePart::Microphone);
          },
          [weak, generation] {
            if (auto m = weak.lock()) m->stop_capture(generation, CapturePart::Playback);
          });
      return;
    }
    // No platform to record with (no sound server, no libpulse).
    failure.emplace(error::Unsupported{std::string(kUnsupportedRecording)});
  }
  emit(Event(payload::Error{failure->display()}));
}

void Recorder::recording_over(std::uint64_t generation) {
  MutexLock lock(state_mu_);
  if (state_.recording && recording_generation_ == generation) {
    state_.recording->dismiss();
    state_.recording.reset();
  }
}

void Recorder::request_permissions() { emit(Event::permissions_granted()); }

// ---------------------------------------------------------------------------
// Meeting reports

void Recorder::handle_monitor_event(MonitorEvent event) {
  switch (event.kind) {
    case MonitorEventKind::Detected: {
      {
        MutexLock lock(state_mu_);
        state_.in_meeting = true;
        state_.meeting_app = event.app;
      }
      emit(Event(payload::MeetingDetected{std::move(event.app), event.pid}));
      // Read after the handlers ran: a handler that turns automatic
      // recording on gets this very meeting recorded.
      if (auto_record_enabled_.load(std::memory_order_acquire)) record();
      return;
    }
    case MonitorEventKind::Updated:
      if (!event.title) return;
      emit(Event(payload::MeetingUpdated{std::move(event.app), std::move(*event.title)}));
      return;
    case MonitorEventKind::Ended: {
      {
        MutexLock lock(state_mu_);
        if (state_.recording) {
          state_.recording->end();
          state_.recording.reset();
        }
      }
      emit(Event(payload::MeetingEnded{std::move(event.app)}));
      MutexLock lock(state_mu_);
      state_.in_meeting = false;
      return;
    }
    case MonitorEventKind::Speakers:
      emit(Event(payload::SpeakerChanged{std::move(event.app), std::move(event.speakers)}));
      return;
  }
}

MonitorCallback Recorder::make_monitor_callback() {
  return std::make_shared<const std::function<void(MonitorEvent)>>(
      [self = shared_from_this()](MonitorEvent event) {
        self->handle_monitor_event(std::move(event));
      });
}

void Recorder::begin_recording(ActiveRecording recording) {
  MutexLock lock(state_mu_);
  ++recording_generation_;  // a platform's report about an earlier one is stale now
  state_.recording.reset();
  state_.recording.emplace(std::move(recording));
}

// ---------------------------------------------------------------------------
// Observers

RecorderSettings Recorder::settings() const {
  MutexLock lock(settings_mu_);
  return settings_;
}

bool Recorder::auto_record_enabled() const noexcept {
  return auto_record_enabled_.load(std::memory_order_acquire);
}

MeetingView Recorder::meeting() const {
  MutexLock lock(state_mu_);
  return MeetingView{state_.meeting_app, state_.in_meeting, state_.recording.has_value()};
}

bool Recorder::monitoring() const {
  MutexLock lock(monitor_mu_);
  return monitor_ != nullptr;
}

}  // namespace quorvel
