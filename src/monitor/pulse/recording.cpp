#include "monitor/pulse/recording.h"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "recorder/log.h"

namespace quorvel::pulse {

using recording::Mixer;
using recording::RecordingFiles;
using recording::RecordingPaths;
using recording::IoStatus;
using recording::Track;

namespace {

// The captures' fragment: small enough that a block is placed soon after it
// was captured, large enough that a wake-up per fragment costs little.
constexpr pa_usec_t kFragmentUsec = 20'000;

// How long a capture's first data waits for a fresh snapshot of the
// server's timing before it is placed without one: far beyond a round trip
// to a loaded server, well within the mixer's hold.
constexpr Clock::duration kFreshTimingWait = std::chrono::milliseconds(200);

// How long a capture the server ended waits for news of the model before it
// is made again all the same.
constexpr Clock::duration kRetryLost = std::chrono::seconds(1);

// libpulse's name for the default source: the microphone while the app's
// own source is not known.
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

// Captures are taken in stereo and made mono here, as the mean of the two
// channels. Servers disagree on a mono downmix: PipeWire's keeps the power
// of a stereo signal (each channel at -3 dB, summed), so a tone at -2 dBFS in
// both channels clips in a mono capture there, where PulseAudio averages.
// Both copy a mono source into both channels of a stereo capture, so the
// mean gives it back exactly.
constexpr std::uint8_t kCaptureChannels = 2;
constexpr std::size_t kFrameBytes = kCaptureChannels * sizeof(std::int16_t);

pa_sample_spec capture_spec(std::uint32_t rate) noexcept {
  return pa_sample_spec{PA_SAMPLE_S16LE, rate, kCaptureChannels};
}

// The mean of each frame's two channels, `frames` of them, into `mono`.
void downmix(const std::int16_t* stereo, std::size_t frames, std::int16_t* mono) noexcept {
  for (std::size_t i = 0; i < frames; ++i)
    mono[i] = static_cast<std::int16_t>(
        (static_cast<std::int32_t>(stereo[2 * i]) + stereo[2 * i + 1]) / 2);
}

}  // namespace

// The writer thread of one recording: the files are its own once it runs.
// The sound thread puts blocks (put) and, at the end, finish(); the
// dispatch thread waits for the result (wait). Lock: mu_, a leaf, held only
// to queue, take or copy, never during I/O, so the sound thread never waits
// for the disk. The object is shared: the thread holds it until the files
// are finished, whoever else has let go.
class FileWriter : public std::enable_shared_from_this<FileWriter> {
 public:
  // The most audio queued for the disk, in bytes: about 116 s of the three
  // files at 48 kHz, 350 s at 16 kHz.
  static constexpr std::size_t kBacklogBytes = std::size_t{32} << 20;

  struct Result {
    std::optional<std::string> error;         // the first failure, if any
    std::optional<RecordingPaths> paths;      // the kept files: where they are now
  };

  explicit FileWriter(RecordingFiles files) : files_(std::move(files)) {}

  // Starts the thread; throws std::system_error if it cannot be made.
  void run() {
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  }

  // The sound thread: queues one aligned block. False when the backlog is
  // full: the block is then queued as silence of its length.
  bool put(std::span<const std::int16_t> self, std::span<const std::int16_t> others,
           std::span<const std::int16_t> mixed) {
    const std::size_t bytes = 3 * self.size() * sizeof(std::int16_t);
    bool fits;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fits = bytes_ + bytes <= kBacklogBytes;
      if (fits) {
        // A block the writer is done with, its buffers reused: no
        // allocation once the recording runs.
        Block block;
        if (!spare_.empty()) {
          block = std::move(spare_.back());
          spare_.pop_back();
        }
        block.self.assign(self.begin(), self.end());
        block.others.assign(others.begin(), others.end());
        block.mixed.assign(mixed.begin(), mixed.end());
        block.silence = 0;
        queue_.push_back(std::move(block));
        bytes_ += bytes;
      } else if (!queue_.empty() && queue_.back().silence > 0) {
        queue_.back().silence += self.size();
      } else {
        queue_.push_back(Block{{}, {}, {}, self.size()});
      }
    }
    // Not woken for each block: the writer takes what piled up every
    // kWriteInterval, a wake-up less per batch of the sound thread.
    return fits;
  }

  // The first failure of a write or a sync, if any.
  std::optional<std::string> failure() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

  // The sound thread, last: finish the files after the queued blocks, and
  // keep them (`keep`: located afterwards) or remove them.
  void finish(bool keep) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finishing_ = true;
      keep_ = keep;
    }
    cv_.notify_one();
  }

  // The dispatch thread: the result once the files are finished, or none if
  // `deadline` passed first.
  std::optional<Result> wait(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!done_cv_.wait_until(lock, deadline, [this] { return finished_; })) return std::nullopt;
    return result_;
  }

 private:
  struct Block {
    std::vector<std::int16_t> self, others, mixed;
    std::size_t silence = 0;  // frames of silence in place of the samples
  };
  // Written blocks kept for reuse: more than come in one kWriteInterval.
  static constexpr std::size_t kSpareBlocks = 32;
  static constexpr std::chrono::milliseconds kWriteInterval{200};

  void work() {
    files_.sync_directory();  // the new entries, made durable
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Blocks are written every kWriteInterval, the files synced about
      // once a second; the finish is taken at once.
      cv_.wait_for(lock, kWriteInterval, [this] { return finishing_; });
      while (!queue_.empty()) {
        Block block = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= 3 * block.self.size() * sizeof(std::int16_t);
        lock.unlock();
        IoStatus status = write(block);
        lock.lock();
        if (status && !failure_) failure_ = status->message;
        if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
      }
      const bool last = finishing_;
      lock.unlock();
      IoStatus status = last ? IoStatus() : files_.maybe_sync(Clock::now());
      lock.lock();
      if (status && !failure_) failure_ = status->message;
      if (last && queue_.empty()) break;
    }
    const bool keep = keep_;
    std::optional<std::string> error = failure_;
    lock.unlock();
    Result result;
    IoStatus finished = files_.finish();
    if (!error && finished) error = finished->message;
    if (keep) {
      // Where they were written, should they not be found anywhere now.
      result.paths = files_.paths();
      auto located = files_.locate();
      if (auto* found = std::get_if<RecordingPaths>(&located)) {
        result.paths = std::move(*found);
      } else if (!error) {
        error = std::get<recording::IoError>(located).message;
      }
    } else {
      files_.remove();
    }
    result.error = std::move(error);
    lock.lock();
    result_ = std::move(result);
    finished_ = true;
    done_cv_.notify_all();
  }

  IoStatus write(const Block& block) {
    if (block.silence == 0) return files_.append(block.self, block.others, block.mixed);
    static const std::array<std::int16_t, 4096> zeros{};
    IoStatus status;
    for (std::size_t left = block.silence; left > 0 && !status;) {
      const std::size_t n = std::min(left, zeros.size());
      const std::span<const std::int16_t> part(zeros.data(), n);
      status = files_.append(part, part, part);
      left -= n;
    }
    return status;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;       // the finish came
  std::condition_variable done_cv_;  // finished_
  std::deque<Block> queue_;          // guarded by mu_
  std::vector<Block> spare_;         // guarded by mu_: written, for reuse
  std::size_t bytes_ = 0;            // guarded by mu_: the samples queued
  bool finishing_ = false;           // guarded by mu_
  bool keep_ = false;                // guarded by mu_
  bool finished_ = false;            // guarded by mu_
  std::optional<std::string> failure_;  // guarded by mu_
  Result result_;                    // guarded by mu_, set with finished_
  RecordingFiles files_;             // the writer thread's
};

std::unique_ptr<RecordingSession> RecordingSession::start(const Api& api, pa_context* context,
                                                          RecordingRequest request,
                                                          const Detector& detector,
                                                          Clock::time_point now, Deliver deliver) {
  auto refuse = [&](std::string cause) -> std::unique_ptr<RecordingSession> {
    deliver([over = std::move(request.over), emit = std::move(request.emit),
             generation = request.generation, cause = std::move(cause)] {
      over(generation);
      emit(Event(payload::Error{cause}));
    });
    return nullptr;
  };
  const pa_sample_spec spec = capture_spec(request.sample_rate);
  if (api.sample_spec_valid(&spec) == 0) {
    return refuse("sample rate not supported by the sound server: " +
                  std::to_string(request.sample_rate) + " Hz");
  }
  // Created here, so that an unusable directory is refused before any
  // capture starts; the directory's fsync is the writer's first work.
  auto files = RecordingFiles::create(request.output_dir, request.app, request.sample_rate,
                                      std::chrono::system_clock::now(), now, {},
                                      /*sync_directory=*/false);
  if (auto* error = std::get_if<recording::IoError>(&files)) return refuse(error->message);
  QV_LOG(Info, "recording " + request.app + " into " +
                   std::get<RecordingFiles>(files).paths().mixed.string() +
                   " and its -others, -self files");
  auto writer = std::make_shared<FileWriter>(std::move(std::get<RecordingFiles>(files)));
  try {
    writer->run();
  } catch (const std::system_error& e) {
    writer->finish(false);  // the files go with the writer object
    return refuse(std::string("cannot start the recording's writer: ") + e.what());
  }

  std::unique_ptr<RecordingSession> session(new RecordingSession(
      api, context, std::move(request), std::move(writer), now, std::move(deliver)));
  session->follow(detector);
  if (session->failure_) {
    session->end(session->failure_);
    return nullptr;
  }
  return session;
}

RecordingSession::RecordingSession(const Api& api, pa_context* context, RecordingRequest request,
                                   std::shared_ptr<FileWriter> writer, Clock::time_point start,
                                   Deliver deliver)
    : api_(api),
      context_(context),
      request_(std::move(request)),
      deliver_(std::move(deliver)),
      writer_(std::move(writer)),
      mixer_(request_.sample_rate, *this),
      start_(start) {}

void RecordingSession::emit(Event event) const {
  deliver_([emit = request_.emit, event = std::move(event)] { emit(event); });
}

RecordingSession::~RecordingSession() {
  drop(microphone_);
  for (auto& [input, capture] : playback_) drop(capture);
}

Mixer::Position RecordingSession::position_at(Clock::time_point t) const noexcept {
  const double seconds = std::chrono::duration<double>(t - start_).count();
  return static_cast<Mixer::Position>(std::llround(seconds * request_.sample_rate));
}

std::unique_ptr<RecordingSession::Capture> RecordingSession::open(Track track,
                                                                  const std::string& device,
                                                                  std::uint32_t device_index,
                                                                  std::uint32_t sink_input,
                                                                  std::unique_ptr<Capture> old) {
  std::optional<Mixer::InputId> replaces;
  if (old) {
    close(old->stream);
    replaces = old->input;
  }
  auto refused = [&]() -> std::unique_ptr<Capture> {
    if (replaces) mixer_.remove_input(*replaces);
    return nullptr;
  };
  const pa_sample_spec spec = capture_spec(request_.sample_rate);
  pa_proplist* props = api_.proplist_new();
  if (props == nullptr) return refused();
  const char* name =
      track == Track::Microphone ? "quorvel: microphone" : "quorvel: meeting playback";
  api_.proplist_sets(props, PA_PROP_MEDIA_NAME, name);
  api_.proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_stream* stream = api_.stream_new_with_proplist(context_, name, &spec, nullptr, props);
  api_.proplist_free(props);
  if (stream == nullptr) return refused();

  auto capture = std::make_unique<Capture>();
  capture->session = this;
  capture->track = track;
  capture->stream = stream;
  capture->sink_input = sink_input;
  capture->device = device_index;
  api_.stream_set_state_callback(stream, &RecordingSession::on_state, capture.get());
  api_.stream_set_read_callback(stream, &RecordingSession::on_read, capture.get());
  api_.stream_set_moved_callback(stream, &RecordingSession::on_moved, capture.get());
  api_.stream_set_suspended_callback(stream, &RecordingSession::on_suspended, capture.get());
  if (sink_input != kNoIndex) api_.stream_set_monitor_stream(stream, sink_input);
  // The timing the placement of every block rests on: kept current by the
  // server, interpolated between its updates.
  // A capture of one app's stream must end with that stream: PipeWire would
  // otherwise move it to the default source, the microphone, and others
  // would hear the user until the move is reported.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
      (sink_input != kNoIndex ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(request_.sample_rate) * kFragmentUsec / 1'000'000) *
      kFrameBytes);
  if (attr.fragsize == 0) attr.fragsize = kFrameBytes;
  if (api_.stream_connect_record(stream, device.c_str(), &attr, flags) < 0) {
    close(capture->stream);
    return refused();
  }
  capture->input = replaces ? mixer_.replace_input(*replaces, track) : mixer_.add_input(track);
  return capture;
}

void RecordingSession::drop(std::unique_ptr<Capture>& capture) noexcept {
  if (!capture) return;
  close(capture->stream);
  mixer_.remove_input(capture->input);
  capture.reset();
}

void RecordingSession::close(pa_stream*& stream) noexcept {
  if (stream == nullptr) return;
  api_.stream_set_read_callback(stream, nullptr, nullptr);
  api_.stream_set_moved_callback(stream, nullptr, nullptr);
  api_.stream_set_suspended_callback(stream, nullptr, nullptr);
  if (api_.stream_get_state(stream) == PA_STREAM_CREATING) {
    // Not on the server yet, so it cannot be disconnected yet: it would be
    // created all the same and capture for nobody. It is disconnected once
    // ready; its context keeps it alive until then.
    api_.stream_set_state_callback(stream, &RecordingSession::on_closing_state,
                                   const_cast<Api*>(&api_));
  } else {
    api_.stream_set_state_callback(stream, nullptr, nullptr);
    api_.stream_disconnect(stream);
    api_.stream_unref(stream);
  }
  stream = nullptr;
}

void RecordingSession::on_closing_state(pa_stream* stream, void* api_ptr) noexcept {
  const Api& api = *static_cast<const Api*>(api_ptr);
  switch (api.stream_get_state(stream)) {
    case PA_STREAM_READY:
      api.stream_disconnect(stream);  // reported back as terminated
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      // libpulse holds its own reference while it calls back.
      api.stream_set_state_callback(stream, nullptr, nullptr);
      api.stream_unref(stream);
      break;
    default:
      break;
  }
}

void RecordingSession::stop(CapturePart part) {
  if (part == CapturePart::Microphone) {
    microphone_stopped_ = true;
    drop(microphone_);
  } else {
    playback_stopped_ = true;
    for (auto& [input, capture] : playback_) drop(capture);
    playback_.clear();
  }
}

void RecordingSession::stop() {
  stop(CapturePart::Microphone);
  stop(CapturePart::Playback);
}

void RecordingSession::follow(const Detector& detector) {
  if (ended_) return;
  // Only a change of the model or news of a capture can change the answer.
  if (!recheck_ && followed_ == detector.version()) return;
  recheck_ = false;
  followed_ = detector.version();
  const auto streams = detector.meeting_streams();
  const MeetingStreams* meeting = streams ? &*streams : nullptr;
  follow_microphone(meeting, followed_);
  follow_playback(detector, meeting, followed_);
}

bool RecordingSession::waits(Capture& capture, std::uint64_t version) const {
  const Clock::time_point now = Clock::now();
  if (capture.lost_at == 0) {
    capture.lost_at = version;
    capture.lost_since = now;
  }
  return capture.lost_at == version && now - capture.lost_since < kRetryLost;
}

void RecordingSession::follow_microphone(const MeetingStreams* streams, std::uint64_t version) {
  if (microphone_stopped_) return;
  const std::uint32_t source = streams != nullptr ? streams->capture_source : kNoIndex;
  if (microphone_) {
    // A capture the server ended waits for news of the model before it is
    // made again, so that a source that refuses does not spin the loop.
    const bool same_source = source == kNoIndex || microphone_->device == source;
    if (!microphone_->lost && same_source) return;
    if (microphone_->lost && same_source && waits(*microphone_, version)) return;
  }
  std::string device;
  if (source != kNoIndex) {
    device = std::to_string(source);
  } else if (streams != nullptr && !streams->capture_source_name.empty()) {
    device = streams->capture_source_name;
  } else {
    device = kDefaultSource;
  }
  microphone_ = open(Track::Microphone, device, source, kNoIndex, std::move(microphone_));
  if (!microphone_ && !failure_) failure_ = api_.strerror(api_.context_errno(context_));
}

void RecordingSession::follow_playback(const Detector& detector, const MeetingStreams* streams,
                                       std::uint64_t version) {
  if (playback_stopped_) return;
  // The app's streams that play to a sink whose monitor is known: sink
  // input -> sink.
  std::map<std::uint32_t, const Sink*> wanted;
  std::map<std::uint32_t, std::uint32_t> sink_of;
  if (streams != nullptr) {
    for (const auto& [sink_input, sink_index] : streams->playback) {
      const Sink* sink = detector.sink(sink_index);
      if (sink == nullptr || sink->monitor_source == kNoIndex) continue;  // not placed yet
      wanted[sink_input] = sink;
      sink_of[sink_input] = sink_index;
    }
  }
  for (auto it = playback_.begin(); it != playback_.end();) {
    if (wanted.count(it->first) == 0) {
      drop(it->second);
      it = playback_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [sink_input, sink] : wanted) {
    const std::uint32_t sink_index = sink_of[sink_input];
    std::unique_ptr<Capture>& capture = playback_[sink_input];
    if (capture) {
      // A capture the server keeps follows its stream wherever it plays:
      // PipeWire links it to the stream itself, and keeps it through a move.
      // Made again, it would leave a gap and start anew from a first block.
      if (!capture->lost) continue;
      // PulseAudio ends a per-stream capture when its stream moves; the
      // stream's new sink, once the model has it, is captured again.
      if (capture->device == sink_index && waits(*capture, version)) continue;
    }
    capture = open(Track::Playback, std::to_string(sink->monitor_source), sink_index, sink_input,
                   std::move(capture));
    if (!capture) {
      // Refused at once: tried again with the model's next change.
      playback_.erase(sink_input);
    }
  }
}

void RecordingSession::tick(Clock::time_point now) {
  // A lost capture is looked at again each round until it is made again.
  if (microphone_ && microphone_->lost) recheck_ = true;
  for (const auto& [input, capture] : playback_)
    if (capture && capture->lost) recheck_ = true;
  if (!started_ && delivered_ && !failure_) {
    started_ = true;
    emit(Event(payload::RecordingStarted{request_.app}));
    emit(Event(payload::CaptureStatus{CaptureKind::Audio, true}));
  }
  mixer_.advance(position_at(now));
  if (!failure_) failure_ = writer_->failure();
}

void RecordingSession::end(std::optional<std::string> error) {
  if (ended_) return;
  ended_ = true;
  drop(microphone_);
  for (auto& [input, capture] : playback_) drop(capture);
  playback_.clear();
  mixer_.finish(position_at(Clock::now()));
  if (!started_ && delivered_) {
    // Sound came in after the last round of the loop: the recording did
    // start, and says so before it ends.
    started_ = true;
    emit(Event(payload::RecordingStarted{request_.app}));
    emit(Event(payload::CaptureStatus{CaptureKind::Audio, true}));
  }
  // The files are finished by the writer, after the blocks queued; the end
  // is reported once they are, on the dispatch thread, which waits for it.
  writer_->finish(started_);
  deliver_([writer = writer_, emit = request_.emit, over = request_.over,
            generation = request_.generation, app = request_.app, started = started_,
            error = std::move(error)]() mutable {
    std::optional<FileWriter::Result> result = writer->wait(Clock::now() + kFinishWait);
    if (!error && result) error = result->error;
    if (!result && !error) error = "recording files not finished in time: the disk is stalled";
    over(generation);
    if (!started) {
      // No sound ever arrived (refused, failed or stopped before it did):
      // the recording never was, and its files went again.
      if (error) {
        emit(Event(payload::Error{std::move(*error)}));
      } else {
        emit(Event(payload::RecordingEnded{app}));
      }
      return;
    }
    if (error) emit(Event(payload::Error{std::move(*error)}));
    emit(Event(payload::CaptureStatus{CaptureKind::Audio, false}));
    emit(Event(payload::RecordingEnded{app}));
    if (result && result->paths) {
      emit(Event(payload::RecordingReady{app, result->paths->mixed, result->paths->others,
                                         result->paths->self}));
    }
  });
}

void RecordingSession::deliver(std::span<const std::int16_t> microphone,
                               std::span<const std::int16_t> playback,
                               std::span<const std::int16_t> mixed) {
  const bool fits = writer_->put(microphone, playback, mixed);
  if (!fits && !in_gap_) {
    char at[32];
    std::snprintf(at, sizeof at, "%.1f",
                  static_cast<double>(mixer_.written()) / request_.sample_rate);
    emit(Event(payload::Error{std::string("the disk is too slow: sound from ") + at +
                              " s into the recording on is lost, written as silence"}));
  }
  in_gap_ = !fits;
}

void RecordingSession::on_read(pa_stream* stream, std::size_t, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  RecordingSession& self = *capture.session;
  const Api& api = self.api_;
  const std::uint32_t rate = self.request_.sample_rate;
  if (capture.lost && capture.track == Track::Playback) {
    // Whatever a moved capture of the app's stream hears is another's sound.
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (api.stream_peek(stream, &data, &bytes) == 0 && bytes != 0) api.stream_drop(stream);
    return;
  }
  const Mixer::Position now = self.position_at(Clock::now());
  if (!capture.first_data) {
    // The server's timing from before the stream delivered says little of
    // where its data lies: a graph that moves sound in large quanta (8192
    // frames, 171 ms, on a PipeWire set to save power) may have been
    // anywhere in its cycle, and what is buffered is only the part of the
    // quantum that has come in yet. A snapshot is asked for now; the data
    // waits in libpulse's queue until one taken after this moment is in
    // (a round trip), and is then placed by it.
    timeval arrived{};
    gettimeofday(&arrived, nullptr);
    capture.first_data = arrived;
    capture.first_data_at = Clock::now();
    if (pa_operation* op = api.stream_update_timing_info(stream, nullptr, nullptr))
      api.operation_unref(op);
  }
  if (!capture.timing_fresh) {
    const pa_timing_info* timing = api.stream_get_timing_info(stream);
    capture.timing_fresh =
        timing != nullptr && !timercmp(&timing->timestamp, &*capture.first_data, <);
    // A server that does not answer in time: placed by what is buffered.
    if (!capture.timing_fresh && Clock::now() - capture.first_data_at < kFreshTimingWait)
      return;
  }
  for (;;) {
    // Where the oldest sample waiting belongs: now less its age, which the
    // server's timing gives (the source's latency and everything buffered);
    // until a fresh snapshot of it, what is buffered alone.
    Mixer::Position age = 0;
    pa_usec_t usec = 0;
    int negative = 0;
    const bool timed =
        capture.timing_fresh && api.stream_get_latency(stream, &usec, &negative) == 0;
    if (timed) {
      age = negative != 0 ? 0 : static_cast<Mixer::Position>(usec * rate / 1'000'000);
    } else {
      const std::size_t readable = api.stream_readable_size(stream);
      age = readable == static_cast<std::size_t>(-1)
                ? 0
                : static_cast<Mixer::Position>(readable / kFrameBytes);
    }
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (api.stream_peek(stream, &data, &bytes) != 0 || bytes == 0) break;
    const std::size_t frames = bytes / kFrameBytes;
    if (data != nullptr) {
      // In pieces of a fixed buffer: a chunk is one fragment or so, but the
      // server decides.
      const auto* stereo = static_cast<const std::int16_t*>(data);
      std::array<std::int16_t, Mixer::kBlockSamples> mono;
      for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(mono.size(), frames - done);
        downmix(stereo + 2 * done, n, mono.data());
        self.mixer_.push(capture.input, now - age + static_cast<Mixer::Position>(done),
                         std::span<const std::int16_t>(mono.data(), n), timed);
        done += n;
      }
      self.delivered_ = true;
    } else {
      self.mixer_.gap(capture.input, now - age, frames, timed);  // a hole: silence
    }
    api.stream_drop(stream);
  }
}

void RecordingSession::on_state(pa_stream* stream, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  RecordingSession& self = *capture.session;
  if (self.api_.stream_get_state(stream) != PA_STREAM_FAILED) return;
  if (capture.track == Track::Playback || self.delivered_) {
    // The monitored stream moved or went away, or the source did: follow()
    // captures again what the model then shows.
    capture.lost = true;
    self.recheck_ = true;
  } else if (!self.failure_) {
    // Refused before any sound arrived: the recording cannot start.
    self.failure_ = self.api_.strerror(self.api_.context_errno(self.context_));
  }
}

void RecordingSession::on_moved(pa_stream* stream, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  RecordingSession& self = *capture.session;
  if (capture.track == Track::Playback) {
    // The server moved the capture off the monitor it was made for (its
    // sink went away): what it hears now is not the app's stream.
    capture.lost = true;
  } else {
    // The microphone's source went away and the server moved the capture:
    // follow() keeps it there only if the app's capture went there too.
    capture.device = self.api_.stream_get_device_index(stream);
    self.mixer_.reanchor(capture.input);
  }
  self.recheck_ = true;
}

void RecordingSession::on_suspended(pa_stream* stream, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  // A suspended device delivers nothing; once it resumes, its blocks are
  // placed afresh by their timing, the pause left as silence.
  if (capture.session->api_.stream_is_suspended(stream) == 0)
    capture.session->mixer_.reanchor(capture.input);
}

}  // namespace quorvel::pulse
