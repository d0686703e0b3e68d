#include "monitor/pulse/recording.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "recorder/log.h"

namespace quorvel::pulse {

namespace {

// How far one track may run ahead of the other before the mixer pads the
// late one with silence.
constexpr std::chrono::milliseconds kMaxLead{50};
// The captures' fragment: small enough that the tracks stay close, large
// enough that a wake-up per fragment costs little.
constexpr pa_usec_t kFragmentUsec = 20'000;

// Where a capture goes when nothing better is known: libpulse's names for
// the default source, and for the monitor of the default sink.
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

}  // namespace

std::unique_ptr<RecordingSession> RecordingSession::start(const Api& api, pa_context* context,
                                                          RecordingRequest request,
                                                          const Detector& detector,
                                                          Clock::time_point now) {
  auto refuse = [&request](std::string cause) -> std::unique_ptr<RecordingSession> {
    request.over(request.generation);
    request.emit(Event(payload::Error{std::move(cause)}));
    return nullptr;
  };
  const pa_sample_spec spec{PA_SAMPLE_S16LE, request.sample_rate, 1};
  if (api.sample_spec_valid(&spec) == 0) {
    return refuse("sample rate not supported by the sound server: " +
                  std::to_string(request.sample_rate) + " Hz");
  }
  auto files = RecordingFiles::create(request.output_dir, request.app, request.sample_rate,
                                      std::chrono::system_clock::now(), now);
  if (auto* error = std::get_if<IoError>(&files)) return refuse(error->message);
  QV_LOG(Info, "recording " + request.app + " into " +
                   std::get<RecordingFiles>(files).paths().mixed.string() +
                   " and its -others, -self files");

  const std::size_t max_lead = Mixer::samples_for(request.sample_rate, kMaxLead);
  std::unique_ptr<RecordingSession> session(
      new RecordingSession(api, context, std::move(request),
                           std::move(std::get<RecordingFiles>(files)), max_lead));
  auto streams = detector.meeting_streams();
  const std::string microphone = streams && !streams->capture_source_name.empty()
                                     ? streams->capture_source_name
                                     : std::string(kDefaultSource);
  if (!session->open(session->microphone_, microphone, kNoIndex)) {
    session->end(session->failure_);
    return nullptr;
  }
  session->follow(detector);
  if (session->failure_) {
    session->end(session->failure_);
    return nullptr;
  }
  return session;
}

RecordingSession::RecordingSession(const Api& api, pa_context* context, RecordingRequest request,
                                   RecordingFiles files, std::uint32_t max_lead)
    : api_(api),
      context_(context),
      request_(std::move(request)),
      files_(std::move(files)),
      mixer_(max_lead, *this) {
  microphone_.session = this;
  microphone_.track = Mixer::Track::Self;
  playback_.session = this;
  playback_.track = Mixer::Track::Others;
}

RecordingSession::~RecordingSession() {
  close(microphone_);
  close(playback_);
}

bool RecordingSession::open(Capture& capture, const std::string& device,
                            std::uint32_t sink_input) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, request_.sample_rate, 1};
  pa_proplist* props = api_.proplist_new();
  if (props == nullptr) {
    failure_ = "out of memory";
    return false;
  }
  const bool self = capture.track == Mixer::Track::Self;
  const char* name = self ? "quorvel: microphone" : "quorvel: meeting playback";
  api_.proplist_sets(props, PA_PROP_MEDIA_NAME, name);
  api_.proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  capture.stream = api_.stream_new_with_proplist(context_, name, &spec, nullptr, props);
  api_.proplist_free(props);
  capture.sink_input = sink_input;
  capture.lost = false;
  if (capture.stream == nullptr) {
    failure_ = api_.strerror(api_.context_errno(context_));
    return false;
  }
  api_.stream_set_state_callback(capture.stream, &RecordingSession::on_state, &capture);
  api_.stream_set_read_callback(capture.stream, &RecordingSession::on_read, &capture);
  const auto flags = PA_STREAM_ADJUST_LATENCY;
  if (sink_input != kNoIndex) api_.stream_set_monitor_stream(capture.stream, sink_input);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(request_.sample_rate) * kFragmentUsec / 1'000'000) * 2);
  if (attr.fragsize == 0) attr.fragsize = 2;
  if (api_.stream_connect_record(capture.stream, device.c_str(), &attr, flags) < 0) {
    failure_ = api_.strerror(api_.context_errno(context_));
    close(capture);
    return false;
  }
  return true;
}

void RecordingSession::close(Capture& capture) noexcept {
  if (capture.stream == nullptr) return;
  api_.stream_set_read_callback(capture.stream, nullptr, nullptr);
  if (api_.stream_get_state(capture.stream) == PA_STREAM_CREATING) {
    // Not on the server yet, so it cannot be disconnected yet: it would be
    // created all the same and capture for nobody. It is disconnected once
    // ready; its context keeps it alive until then.
    api_.stream_set_state_callback(capture.stream, &RecordingSession::on_closing_state,
                                   const_cast<Api*>(&api_));
  } else {
    api_.stream_set_state_callback(capture.stream, nullptr, nullptr);
    api_.stream_disconnect(capture.stream);
    api_.stream_unref(capture.stream);
  }
  capture.stream = nullptr;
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
  Capture& capture = part == CapturePart::Microphone ? microphone_ : playback_;
  capture.stopped = true;
  close(capture);
}

void RecordingSession::follow(const Detector& detector) {
  if (playback_.stopped || ended_) return;
  // Only a change of the model or a lost capture can change the answer.
  if (!playback_.lost && followed_ == detector.version()) return;
  followed_ = detector.version();
  // A monitored stream that the server ended has gone away; its index is
  // never used again, and its removal may not have reached the model yet.
  if (playback_.lost) dead_input_ = playback_.sink_input;
  std::optional<std::uint32_t> input;  // the app's stream to capture, if any
  std::string device;
  if (auto streams = detector.meeting_streams()) {
    for (const auto& [sink_input, sink_index] : streams->playback) {
      const Sink* sink = detector.sink(sink_index);
      if (sink == nullptr || sink->monitor_source == kNoIndex) continue;  // not placed yet
      if (sink_input == dead_input_) continue;
      input = sink_input;
      device = std::to_string(sink->monitor_source);
      break;
    }
  }
  if (input) {
    had_app_stream_ = true;
    if (playback_.stream != nullptr && !playback_.lost && playback_.sink_input == *input) return;
    close(playback_);
    open(playback_, device, *input);
  } else if (!had_app_stream_) {
    // Until the app plays, its sound can only come through a sink: the
    // default sink's monitor, which other apps' sound shares.
    if (playback_.stream != nullptr && !playback_.lost && playback_.sink_input == kNoIndex) return;
    close(playback_);
    open(playback_, kDefaultMonitor, kNoIndex);
  } else {
    // The app played and stopped: nothing of its own to hear. The track
    // goes on as silence (the mixer pads it) rather than as other apps, and
    // a capture of a stream that is gone ends here (a server may otherwise
    // move it to another source).
    close(playback_);
  }
}

void RecordingSession::tick(Clock::time_point now) {
  if (!started_ && microphone_.delivered && playback_.delivered && !failure_) {
    started_ = true;
    emit(Event(payload::RecordingStarted{request_.app}));
    emit(Event(payload::CaptureStatus{CaptureKind::Audio, true}));
  }
  if (IoStatus status = files_.maybe_sync(now); status && !failure_) failure_ = status->message;
}

void RecordingSession::end(std::optional<std::string> error) {
  if (ended_) return;
  ended_ = true;
  close(microphone_);
  close(playback_);
  mixer_.drain();
  IoStatus finished = files_.finish();
  if (!error && finished) error = finished->message;
  request_.over(request_.generation);
  if (error && !started_ && files_.mixed().data_bytes() == 0) {
    // Refused before any sound arrived: the recording never was. Its empty
    // files go again.
    std::error_code ignored;
    for (const auto* path : {&files_.paths().mixed, &files_.paths().others, &files_.paths().self})
      std::filesystem::remove(*path, ignored);
    emit(Event(payload::Error{std::move(*error)}));
    return;
  }
  if (error) emit(Event(payload::Error{std::move(*error)}));
  if (started_) emit(Event(payload::CaptureStatus{CaptureKind::Audio, false}));
  emit(Event(payload::RecordingEnded{request_.app}));
  const RecordingPaths& paths = files_.paths();
  emit(Event(payload::RecordingReady{request_.app, paths.mixed, paths.others, paths.self}));
}

void RecordingSession::deliver(std::span<const std::int16_t> self,
                               std::span<const std::int16_t> others,
                               std::span<const std::int16_t> mixed) {
  if (IoStatus status = files_.append(self, others, mixed); status && !failure_)
    failure_ = status->message;
}

void RecordingSession::on_read(pa_stream* stream, std::size_t, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  RecordingSession& self = *capture.session;
  static constexpr std::array<std::int16_t, 1024> kSilence{};
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (self.api_.stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    const std::size_t samples = bytes / sizeof(std::int16_t);
    if (data != nullptr) {
      self.mixer_.push(capture.track,
                       std::span(static_cast<const std::int16_t*>(data), samples));
    } else {
      // A hole in the stream: its length in silence keeps the tracks aligned.
      for (std::size_t left = samples; left > 0;) {
        const std::size_t n = std::min(left, kSilence.size());
        self.mixer_.push(capture.track, std::span(kSilence.data(), n));
        left -= n;
      }
    }
    capture.delivered = true;
    self.api_.stream_drop(stream);
  }
}

void RecordingSession::on_state(pa_stream* stream, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  RecordingSession& self = *capture.session;
  if (self.api_.stream_get_state(stream) != PA_STREAM_FAILED) return;
  if (capture.track == Mixer::Track::Others && capture.sink_input != kNoIndex) {
    // The app's playback stream went away; follow() goes back to the sink.
    capture.lost = true;
  } else if (!self.failure_) {
    self.failure_ = self.api_.strerror(self.api_.context_errno(self.context_));
  }
}

}  // namespace quorvel::pulse
