#include "recorder/recorder.h"

#include <unistd.h>

#include <system_error>

#include "base/log.h"

namespace quorvel {

// ---------------------------------------------------------------------------
// ActiveRecording

ActiveRecording::ActiveRecording(StopAction stop, std::shared_ptr<RecordingDone> done)
    : stop_(std::move(stop)), done_(std::move(done)) {}

ActiveRecording::ActiveRecording(ActiveRecording&& other) noexcept
    : stop_(std::exchange(other.stop_, nullptr)), done_(std::move(other.done_)) {}

ActiveRecording::~ActiveRecording() { end(); }

void ActiveRecording::dismiss() noexcept { stop_ = nullptr; }

void ActiveRecording::end() {
  // Taken out before it runs, so it runs at most once, and released after.
  if (StopAction stop = std::exchange(stop_, nullptr)) stop();
}

bool ActiveRecording::wait_finished(PlatformClock::time_point deadline) {
  if (!done_) return true;
  if (done_->is_set()) return true;
  return block_with_hook([&] { return done_->wait_until(deadline); });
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
  if (closed_.load(std::memory_order_acquire)) return;
  // The outermost dispatch of this thread on this recorder counts for
  // close(), and keeps the recorder alive: a handler may close and release
  // the face's handle while its own dispatch goes on.
  std::shared_ptr<Recorder> keep;
  struct Leave {
    Recorder* recorder = nullptr;
    ~Leave() {
      if (recorder != nullptr) recorder->leave_dispatch();
    }
  } leave;
  if (DispatchFrame::outermost_for(*this) == nullptr) {
    keep = shared_from_this();
    dispatching_.fetch_add(1, std::memory_order_seq_cst);
    leave.recorder = this;
    if (closed_.load(std::memory_order_seq_cst)) return;
  }
  QV_LOG(Info, log::describe(event));
  DispatchFrame frame(*this);
  const HandlerBlock* block = published_.load(std::memory_order_acquire);
  if (block == nullptr) return;
  const std::size_t count = block->count.load(std::memory_order_acquire);
  const EventHandler* const* items = block->items.get();
  for (std::size_t i = 0; i < count; ++i) {
    if (closed_.load(std::memory_order_relaxed)) return;  // closed by a handler
    (*items[i])(event);
  }
}

void Recorder::leave_dispatch() noexcept {
  dispatching_.fetch_sub(1, std::memory_order_seq_cst);
  if (closed_.load(std::memory_order_seq_cst)) {
    // Under the mutex, so that close() cannot miss the wake-up between its
    // check of the count and its wait.
    std::lock_guard<std::mutex> lock(close_mu_);
    left_.notify_all();
  }
}

// ---------------------------------------------------------------------------
// Lifecycle commands

namespace {

// The recorders that start() ran on, for stop_all(). Lock: mu, a leaf, held
// only to add or copy; never destroyed, as threads may outlive static
// destruction at exit.
struct Started {
  std::mutex mu;
  std::vector<std::weak_ptr<Recorder>> recorders;  // guarded by mu
};

Started& started() {
  static Started* instance = new Started;
  return *instance;
}

void note_started(const std::shared_ptr<Recorder>& recorder) {
  Started& all = started();
  std::lock_guard<std::mutex> lock(all.mu);
  std::erase_if(all.recorders, [](const std::weak_ptr<Recorder>& r) { return r.expired(); });
  for (const auto& r : all.recorders) {
    if (!r.owner_before(recorder) && !recorder.owner_before(r)) return;
  }
  all.recorders.push_back(recorder);
}

}  // namespace

void Recorder::stop_all() {
  std::vector<std::weak_ptr<Recorder>> recorders;
  {
    Started& all = started();
    std::lock_guard<std::mutex> lock(all.mu);
    recorders = all.recorders;
  }
  for (const auto& weak : recorders) {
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
    if (closed_.load(std::memory_order_acquire))
      return RecorderError(error::PlatformInit{"closed during start"});
    halt();
    MutexLock lock(monitor_mu_);
    // Another start() filled the slot since halt(): that monitor is stopped
    // the same way before this one replaces it.
    if (monitor_) continue;
    std::uint64_t epoch;
    {
      MutexLock state_lock(state_mu_);
      epoch = ++epoch_;
    }
    std::shared_ptr<Monitor> monitor = Monitor::create();
    monitor->on(make_monitor_callback(epoch));
    if (Status status = monitor->start(); !status.ok()) return status;
    monitor_ = std::move(monitor);
    monitor_pid_ = ::getpid();
    note_started(shared_from_this());
    return {};
  }
}

void Recorder::stop() {
  // A MeetingEnded handler may close the face's handle and drop its
  // reference while this call goes on.
  const std::shared_ptr<Recorder> keep = shared_from_this();
  halt();
}

void Recorder::close() {
  closed_.store(true, std::memory_order_seq_cst);
  const int own = DispatchFrame::outermost_for(*this) != nullptr ? 1 : 0;
  block_with_hook([&] {
    std::unique_lock<std::mutex> lock(close_mu_);
    left_.wait(lock, [&] { return dispatching_.load(std::memory_order_seq_cst) <= own; });
    return true;
  });
  // Then the stop, whose events no handler hears any more; a recording is
  // still finished.
  halt();
}

void Recorder::halt() {
  std::shared_ptr<Monitor> monitor;
  bool forked = false;
  {
    MutexLock lock(monitor_mu_);
    monitor = std::move(monitor_);
    forked = monitor && monitor_pid_ != ::getpid();
  }
  if (forked) {
    // Started by the parent: its thread, and whoever held its locks at the
    // fork, do not exist here. It is left as it is, never touched again; its
    // recording is the parent's to finish.
    static_cast<void>(new std::shared_ptr<Monitor>(std::move(monitor)));
  }
  std::optional<ActiveRecording> recording;
  std::optional<std::string> ended = forget_meeting(recording, !forked);
  if (forked && recording) recording->dismiss();
  const auto deadline = PlatformClock::now() + kStopWait;
  if (monitor) monitor->stop();
  if (ended) emit(Event(payload::MeetingEnded{std::move(*ended)}));
  if (recording) recording->end();
  if (!forked) wait_finishing(deadline);
}

void Recorder::wait_finishing(PlatformClock::time_point deadline) {
  std::vector<Finishing> finishing;
  {
    MutexLock lock(state_mu_);
    std::erase_if(finishing_, [](const Finishing& f) { return f.done->is_set(); });
    finishing = finishing_;
  }
  for (const Finishing& f : finishing) {
    // On the dispatch thread that delivers its end, the end comes once the
    // handler that called this returns: waiting here would wait for this
    // very thread.
    if (auto monitor = f.monitor.lock(); monitor && monitor->on_dispatch_thread()) continue;
    if (f.done->is_set()) continue;
    block_with_hook([&] { return f.done->wait_until(deadline); });
  }
}

std::optional<std::string> Recorder::forget_meeting(std::optional<ActiveRecording>& recording,
                                                    bool awaited) {
  MutexLock lock(state_mu_);
  ++epoch_;
  record_pending_ = false;
  if (state_.recording) {
    // Every stop waits for it, not only the one that ends it.
    if (awaited && state_.recording->done())
      finishing_.push_back(Finishing{state_.recording->done(), recording_monitor_});
    recording.emplace(std::move(*state_.recording));
    state_.recording.reset();
  }
  state_.in_meeting = false;
  state_.meeting = 0;
  if (!std::exchange(meeting_announced_, false)) return std::nullopt;
  return state_.meeting_app;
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
  bool forked = false;
  {
    MutexLock lock(monitor_mu_);
    monitor = monitor_;
    forked = monitor && monitor_pid_ != ::getpid();
  }
  if (forked) {
    // The parent's meeting and monitor: a forked child starts afresh.
    halt();
    return;
  }
  std::string failure;
  {
    MutexLock lock(state_mu_);
    if (!state_.in_meeting) {
      // Nothing is known yet: the meeting that the platform's first look
      // finds is recorded.
      if (monitor && !monitor->platform()->settled()) record_pending_ = true;
      return;
    }
    if (state_.recording) return;
    const std::uint64_t generation = recording_generation_ + 1;
    auto done = std::make_shared<RecordingDone>();
    // Handed over under the state mutex, so that the platform's report of
    // this recording's end (recording_over) finds it stored.
    RecordingRequest request{
        generation,
        state_.meeting,
        state_.meeting_app,
        std::move(output_dir),
        sample_rate,
        [self = shared_from_this()](const Event& event) { self->emit(event); },
        [self = weak_from_this()](std::uint64_t over) {
          if (auto recorder = self.lock()) recorder->recording_over(over);
        },
        done};
    if (monitor && monitor->record(std::move(request))) {
      recording_generation_ = generation;
      recording_monitor_ = monitor;
      // One step: the sound thread closes both captures and has the files
      // finished; the end is delivered on the dispatch thread, which then
      // sets `done`.
      std::weak_ptr<Monitor> weak = monitor;
      state_.recording.emplace(
          [weak, generation] {
            if (auto m = weak.lock()) m->finish_recording(generation);
          },
          std::move(done));
      return;
    }
    failure = monitor ? std::string(monitor->platform()->refusal())
                      : std::string(kUnsupportedRecording);
  }
  emit(Event(payload::Error{std::move(failure)}));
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

bool Recorder::stale(std::optional<std::uint64_t> epoch) const {
  return epoch && *epoch != epoch_;
}

void Recorder::handle_monitor_event(MonitorEvent event) {
  handle_report(std::move(event), std::nullopt);
}

void Recorder::handle_report(MonitorEvent event, std::optional<std::uint64_t> epoch) {
  switch (event.kind) {
    case MonitorEventKind::Detected: {
      bool requested = false;
      {
        MutexLock lock(state_mu_);
        if (stale(epoch)) return;
        state_.in_meeting = true;
        state_.meeting_app = event.app;
        state_.meeting = event.meeting;
        meeting_announced_ = true;
        requested = std::exchange(record_pending_, false) && event.initial;
      }
      emit(Event(payload::MeetingDetected{std::move(event.app), event.pid}));
      // Read after the handlers ran: a handler that turns automatic
      // recording on gets this very meeting recorded.
      if (requested || auto_record_enabled_.load(std::memory_order_acquire)) record();
      return;
    }
    case MonitorEventKind::Updated: {
      if (!event.title) return;
      {
        MutexLock lock(state_mu_);
        if (stale(epoch)) return;
      }
      emit(Event(payload::MeetingUpdated{std::move(event.app), std::move(*event.title)}));
      return;
    }
    case MonitorEventKind::Ended: {
      std::optional<ActiveRecording> recording;
      {
        MutexLock lock(state_mu_);
        if (stale(epoch)) return;
        meeting_announced_ = false;
        if (state_.recording) {
          // A stop() meeting this end waits for the recording all the same.
          if (state_.recording->done())
            finishing_.push_back(Finishing{state_.recording->done(), recording_monitor_});
          recording.emplace(std::move(*state_.recording));
          state_.recording.reset();
        }
      }
      // On the dispatch thread: the recording is finished by the sound
      // thread, its end events delivered here after MeetingEnded.
      if (recording) recording->end();
      emit(Event(payload::MeetingEnded{std::move(event.app)}));
      MutexLock lock(state_mu_);
      if (!stale(epoch)) {
        state_.in_meeting = false;
        state_.meeting = 0;
      }
      return;
    }
    case MonitorEventKind::Speakers: {
      {
        MutexLock lock(state_mu_);
        if (stale(epoch)) return;
      }
      emit(Event(payload::SpeakerChanged{std::move(event.app), std::move(event.speakers)}));
      return;
    }
    case MonitorEventKind::Failed: {
      std::optional<ActiveRecording> recording;
      std::optional<std::string> ended;
      {
        MutexLock lock(state_mu_);
        if (stale(epoch)) return;
      }
      // The monitor is dead: what it reported is over. Its platform has
      // finished a recording it ran while the thread unwound.
      ended = forget_meeting(recording, false);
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
  {
    MutexLock lock(state_mu_);
    ++recording_generation_;  // a platform's report about an earlier one is stale now
    if (state_.recording) previous.emplace(std::move(*state_.recording));
    state_.recording.emplace(std::move(recording));
  }
  // Its stop action runs without the lock: it may need the interpreter's.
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
