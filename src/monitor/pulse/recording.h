// One recording of the current meeting, on the platform thread's loop.
//
// Two capture streams feed a Mixer, which writes the three WAV files
// (recording_files.h) in aligned blocks:
//  - microphone: the source the meeting app captures from (the default
//    source when the app's source is not known);
//  - playback: only the app's own playback, captured per stream with
//    pa_stream_set_monitor_stream on its oldest sink input. Until the app
//    has played at all, the default sink's monitor stands in; once it has,
//    a gap without any stream of its own is recorded as silence, not as
//    other apps' sound. follow() switches as the app's streams come and go.
// Events, all on the platform thread and never inside a libpulse callback:
//  RecordingStarted and CaptureStatus{Audio, true} once both captures have
//  delivered; at the end the recorder is told (RecordingRequest::over), then
//  an Error if the recording failed, CaptureStatus{Audio, false} if it had
//  started, RecordingEnded, and RecordingReady with the files' paths once
//  they are complete, synced and closed.
// A recording that cannot start (output directory missing, not a directory
// or not writable; a sample rate the server refuses; a capture refused
// before any sound arrived) reports only the Error, and leaves no file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "monitor/monitor.h"
#include "monitor/pulse/detector.h"
#include "monitor/pulse/mixer.h"
#include "monitor/pulse/pulse_api.h"
#include "monitor/pulse/recording_files.h"

namespace quorvel::pulse {

// The cause that ends recordings when the server goes away.
inline constexpr const char* kConnectionLost = "sound server connection lost";

class RecordingSession final : private Mixer::Output {
 public:
  // Opens the streams and the files, or reports why it could not (Error,
  // then over()) and returns null.
  static std::unique_ptr<RecordingSession> start(const Api& api, pa_context* context,
                                                 RecordingRequest request,
                                                 const Detector& detector, Clock::time_point now);

  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;
  // Closes the streams if end() did not; no callback of them runs after.
  ~RecordingSession();

  std::uint64_t generation() const noexcept { return request_.generation; }

  // Ends one capture (a stop action of the recorder).
  void stop(CapturePart part);
  // Both captures have been stopped: the recording is to end normally.
  bool stopped() const noexcept { return microphone_.stopped && playback_.stopped; }
  // RecordingStarted has been reported: both captures deliver.
  bool started() const noexcept { return started_; }
  // The failure that must end the recording, if one happened.
  const std::optional<std::string>& failure() const noexcept { return failure_; }

  // Points the playback capture at the app's own stream, or at the sink
  // monitor while it has none.
  void follow(const Detector& detector);
  // One round of the loop: the started events, the periodic sync.
  void tick(Clock::time_point now);
  // Ends the recording, with `error` as its cause if it failed, and reports.
  // The session is spent afterwards.
  void end(std::optional<std::string> error);

 private:
  struct Capture {
    RecordingSession* session = nullptr;
    Mixer::Track track = Mixer::Track::Self;
    pa_stream* stream = nullptr;
    std::uint32_t sink_input = kNoIndex;  // playback: the monitored stream
    bool delivered = false;
    bool stopped = false;
    bool lost = false;  // playback: the server ended the per-stream capture
  };

  RecordingSession(const Api& api, pa_context* context, RecordingRequest request,
                   RecordingFiles files, std::uint32_t max_lead);

  // Opens `capture` on `device` (a source name or index), monitoring
  // `sink_input` unless it is kNoIndex. False when libpulse refuses at once.
  bool open(Capture& capture, const std::string& device, std::uint32_t sink_input);
  void close(Capture& capture) noexcept;
  void emit(Event event) const { request_.emit(event); }

  void deliver(std::span<const std::int16_t> self, std::span<const std::int16_t> others,
               std::span<const std::int16_t> mixed) override;

  static void on_read(pa_stream* stream, std::size_t bytes, void* capture) noexcept;
  static void on_state(pa_stream* stream, void* capture) noexcept;
  // A stream closed while it was still being created; `api` is the table.
  static void on_closing_state(pa_stream* stream, void* api) noexcept;

  const Api& api_;
  pa_context* const context_;
  RecordingRequest request_;
  RecordingFiles files_;
  Mixer mixer_;
  Capture microphone_;
  Capture playback_;
  std::uint32_t dead_input_ = kNoIndex;  // the last monitored stream that went away
  bool had_app_stream_ = false;         // the app's own playback was found once
  std::uint64_t followed_ = UINT64_MAX;  // the model's version follow() last acted on
  bool started_ = false;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

}  // namespace quorvel::pulse
