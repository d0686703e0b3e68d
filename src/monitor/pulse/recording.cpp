#include "monitor/pulse/recording.h"

#include <sys/time.h>

#include <map>
#include <string>
#include <utility>

namespace quorvel::pulse {

using recording::Mixer;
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

// How soon a capture whose connection was lost is made again, counted from
// when it was made: at once after a connection that lasted, and no more than
// a few attempts a second against a server that keeps closing them.
constexpr Clock::duration kReconnect = std::chrono::milliseconds(100);

// libpulse's name for the default source: the microphone while the app's
// own source is not known.
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

// Captures are taken in stereo; the session makes them mono.
constexpr std::size_t kFrameBytes = recording::Session::kFrameBytes;

pa_sample_spec capture_spec(std::uint32_t rate) noexcept {
  return pa_sample_spec{PA_SAMPLE_S16LE, rate, recording::Session::kCaptureChannels};
}

}  // namespace

std::unique_ptr<Captures> Captures::start(const Api& api, pa_mainloop_api* loop,
                                          pa_context* context, RecordingRequest request,
                                          Detector& detector, Clock::time_point now,
                                          Deliver deliver, std::function<void()> ring) {
  const pa_sample_spec spec = capture_spec(request.sample_rate);
  if (api.sample_spec_valid(&spec) == 0) {
    recording::Session::refuse(request, deliver,
                               "sample rate not supported by the sound server: " +
                                   std::to_string(request.sample_rate) + " Hz");
    return nullptr;
  }
  auto session = recording::Session::open(std::move(request), now, std::move(deliver));
  if (!session) return nullptr;  // refused, and reported so
  const char* server = api.context_get_server(context);
  std::unique_ptr<Captures> captures(
      new Captures(api, loop, server != nullptr ? server : "", detector, std::move(session),
                   std::move(ring)));
  captures->follow();
  if (captures->failure()) {
    captures->end(captures->failure());
    return nullptr;
  }
  return captures;
}

Captures::Captures(const Api& api, pa_mainloop_api* loop, std::string server,
                   Detector& detector, std::unique_ptr<recording::Session> session,
                   std::function<void()> ring)
    : api_(api),
      loop_(loop),
      server_(std::move(server)),
      detector_(detector),
      connector_(api, std::move(ring)),
      session_(std::move(session)) {}

Captures::~Captures() {
  drop(microphone_);
  for (auto& [input, capture] : playback_) drop(capture);
}

std::unique_ptr<Captures::Capture> Captures::open(Track track, const std::string& device,
                                                  std::uint32_t device_index,
                                                  std::uint32_t sink_input,
                                                  std::unique_ptr<Capture> old) {
  std::optional<Mixer::InputId> replaces;
  if (old) {
    close(*old);
    replaces = old->input;
  }
  auto refused = [&](std::string why) -> std::unique_ptr<Capture> {
    if (replaces) session_->remove_input(*replaces);
    refusal_ = std::move(why);
    return nullptr;
  };
  const Connector::Ticket ticket = connector_.connect(server_);
  if (ticket == 0) return refused(connector_.error());

  auto capture = std::make_unique<Capture>();
  capture->captures = this;
  capture->track = track;
  capture->ticket = ticket;
  capture->device_name = device;
  capture->sink_input = sink_input;
  capture->device = device_index;
  capture->opened = Clock::now();
  capture->input = replaces ? session_->replace_input(*replaces, track) : session_->add_input(track);
  return capture;
}

Captures::Capture* Captures::waiting_for(Connector::Ticket ticket) noexcept {
  if (microphone_ && microphone_->ticket == ticket) return microphone_.get();
  for (auto& [input, capture] : playback_)
    if (capture && capture->ticket == ticket) return capture.get();
  return nullptr;
}

void Captures::take_connections() {
  for (Connector::Done& done : connector_.take(loop_)) {
    Capture* capture = waiting_for(done.ticket);
    // A connection no capture waits for any more (it was called off while
    // it was handed over) closes with `done`.
    if (capture == nullptr) continue;
    capture->ticket = 0;
    if (!done.link) {
      failed(*capture, done.error.c_str(), true);
      continue;
    }
    capture->link = std::move(done.link);
    api_.context_set_state_callback(capture->context(), &Captures::on_connection_state, capture);
    connected(*capture);
  }
}

void Captures::connected(Capture& capture) noexcept {
  capture.client = api_.context_get_index(capture.context());
  detector_.add_own_client(capture.client);
  const pa_sample_spec spec = capture_spec(session_->request().sample_rate);
  pa_proplist* props = api_.proplist_new();
  if (props == nullptr) return failed(capture, "out of memory", false);
  const char* name =
      capture.track == Track::Microphone ? "quorvel: microphone" : "quorvel: meeting playback";
  api_.proplist_sets(props, PA_PROP_MEDIA_NAME, name);
  api_.proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_stream* stream = api_.stream_new_with_proplist(capture.context(), name, &spec, nullptr, props);
  api_.proplist_free(props);
  if (stream == nullptr)
    return failed(capture, api_.strerror(api_.context_errno(capture.context())), false);
  capture.stream = stream;
  api_.stream_set_state_callback(stream, &Captures::on_state, &capture);
  api_.stream_set_read_callback(stream, &Captures::on_read, &capture);
  api_.stream_set_moved_callback(stream, &Captures::on_moved, &capture);
  api_.stream_set_suspended_callback(stream, &Captures::on_suspended, &capture);
  if (capture.sink_input != kNoIndex) api_.stream_set_monitor_stream(stream, capture.sink_input);
  // The timing the placement of every block rests on: kept current by the
  // server, interpolated between its updates.
  // A capture of one app's stream must end with that stream: PipeWire would
  // otherwise move it to the default source, the microphone, and others
  // would hear the user until the move is reported.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
      (capture.sink_input != kNoIndex ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(session_->request().sample_rate) * kFragmentUsec / 1'000'000) *
      kFrameBytes);
  if (attr.fragsize == 0) attr.fragsize = kFrameBytes;
  if (api_.stream_connect_record(stream, capture.device_name.c_str(), &attr, flags) < 0)
    failed(capture, api_.strerror(api_.context_errno(capture.context())), false);
}

void Captures::failed(Capture& capture, const char* error, bool connection) noexcept {
  if (connection) capture.connection_lost = true;
  if (capture.track == Track::Playback || session_->delivered()) {
    // The monitored stream moved or went away, or the source did, or the
    // connection did: follow() captures again what the model then shows.
    capture.lost = true;
    recheck_ = true;
  } else {
    // Refused before any sound arrived: the recording cannot start.
    session_->fail(error);
  }
}

void Captures::drop(std::unique_ptr<Capture>& capture) noexcept {
  if (!capture) return;
  close(*capture);
  session_->remove_input(capture->input);
  capture.reset();
}

void Captures::close(Capture& capture) noexcept {
  if (capture.ticket != 0) connector_.cancel(std::exchange(capture.ticket, 0));
  if (capture.stream != nullptr) {
    api_.stream_set_state_callback(capture.stream, nullptr, nullptr);
    api_.stream_set_read_callback(capture.stream, nullptr, nullptr);
    api_.stream_set_moved_callback(capture.stream, nullptr, nullptr);
    api_.stream_set_suspended_callback(capture.stream, nullptr, nullptr);
  }
  // Closing the connection ends the stream with it, also one the server is
  // still creating, which a stream's own disconnect could not end yet.
  capture.link.reset();
  if (capture.stream != nullptr) {
    api_.stream_unref(capture.stream);
    capture.stream = nullptr;
  }
  if (capture.client != kNoIndex) {
    detector_.remove_own_client(capture.client);
    capture.client = kNoIndex;
  }
}

void Captures::follow() {
  if (ended_) return;
  take_connections();
  // Only a change of the model or news of a capture can change the answer.
  if (!recheck_ && followed_ == detector_.version()) return;
  recheck_ = false;
  followed_ = detector_.version();
  const auto streams = detector_.meeting_streams();
  const MeetingStreams* meeting = streams ? &*streams : nullptr;
  follow_microphone(meeting, followed_);
  follow_playback(meeting, followed_);
}

bool Captures::waits(Capture& capture, std::uint64_t version) const {
  const Clock::time_point now = Clock::now();
  if (capture.connection_lost) return now - capture.opened < kReconnect;
  if (capture.lost_at == 0) {
    capture.lost_at = version;
    capture.lost_since = now;
  }
  return capture.lost_at == version && now - capture.lost_since < kRetryLost;
}

void Captures::follow_microphone(const MeetingStreams* streams, std::uint64_t version) {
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
  if (!microphone_) session_->fail(refusal_);
}

void Captures::follow_playback(const MeetingStreams* streams, std::uint64_t version) {
  // The app's streams that play to a sink whose monitor is known: sink
  // input -> sink.
  std::map<std::uint32_t, const Sink*> wanted;
  std::map<std::uint32_t, std::uint32_t> sink_of;
  if (streams != nullptr) {
    for (const auto& [sink_input, sink_index] : streams->playback) {
      const Sink* sink = detector_.sink(sink_index);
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

void Captures::tick(Clock::time_point now) {
  // A lost capture is looked at again each round until it is made again.
  if (microphone_ && microphone_->lost) recheck_ = true;
  for (const auto& [input, capture] : playback_)
    if (capture && capture->lost) recheck_ = true;
  session_->tick(now);
}

void Captures::end(std::optional<std::string> error, std::optional<Clock::time_point> at) {
  if (ended_) return;
  ended_ = true;
  drop(microphone_);
  for (auto& [input, capture] : playback_) drop(capture);
  playback_.clear();
  session_->end(std::move(error), at.value_or(Clock::now()));
}

void Captures::on_read(pa_stream* stream, std::size_t, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  Captures& self = *capture.captures;
  const Api& api = self.api_;
  const std::uint32_t rate = self.session_->request().sample_rate;
  if (capture.lost && capture.track == Track::Playback) {
    // Whatever a moved capture of the app's stream hears is another's sound.
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (api.stream_peek(stream, &data, &bytes) == 0 && bytes != 0) api.stream_drop(stream);
    return;
  }
  const Mixer::Position now = self.session_->position_at(Clock::now());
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
      const auto* stereo = static_cast<const std::int16_t*>(data);
      self.session_->push(capture.input, now - age,
                          std::span<const std::int16_t>(
                              stereo, frames * recording::Session::kCaptureChannels),
                          timed);
    } else {
      self.session_->gap(capture.input, now - age, frames, timed);  // a hole: silence
    }
    api.stream_drop(stream);
  }
}

void Captures::on_state(pa_stream* stream, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  Captures& self = *capture.captures;
  if (self.api_.stream_get_state(stream) != PA_STREAM_FAILED) return;
  // A stream fails with its connection too.
  self.failed(capture, self.api_.strerror(self.api_.context_errno(capture.context())),
              self.api_.context_get_state(capture.context()) != PA_CONTEXT_READY);
}

void Captures::on_connection_state(pa_context* context, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  Captures& self = *capture.captures;
  // Handed over ready: only its end is news.
  switch (self.api_.context_get_state(context)) {
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // Closed later, by follow() or the end: not inside its own callback.
      self.failed(capture, self.api_.strerror(self.api_.context_errno(context)), true);
      break;
    default:
      break;
  }
}

void Captures::on_moved(pa_stream* stream, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  Captures& self = *capture.captures;
  if (capture.track == Track::Playback) {
    // The server moved the capture off the monitor it was made for (its
    // sink went away): what it hears now is not the app's stream.
    capture.lost = true;
  } else {
    // The microphone's source went away and the server moved the capture:
    // follow() keeps it there only if the app's capture went there too.
    capture.device = self.api_.stream_get_device_index(stream);
    self.session_->reanchor(capture.input);
  }
  self.recheck_ = true;
}

void Captures::on_suspended(pa_stream* stream, void* capture_ptr) noexcept {
  auto& capture = *static_cast<Capture*>(capture_ptr);
  // A suspended device delivers nothing; once it resumes, its blocks are
  // placed afresh by their timing, the pause left as silence.
  if (capture.captures->api_.stream_is_suspended(stream) == 0)
    capture.captures->session_->reanchor(capture.input);
}

}  // namespace quorvel::pulse
