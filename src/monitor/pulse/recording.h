// One recording of the current meeting, on the sound thread's loop.
//
// Capture streams feed the timeline mixer (recording/mixer.h), which writes
// the three WAV files (recording/recording_files.h):
//  - microphone (the `self` file): the source the meeting app captures
//    from, followed when the app's capture moves to another source (the
//    switch leaves silence, as long as it takes); the default source while
//    the app's source is not known;
//  - playback (the `others` file): every playback stream of the meeting app
//    (the detector's MeetingStreams::playback decides which streams are the
//    app's), each captured on its own with pa_stream_set_monitor_stream and
//    summed on one timeline. A stream joins when it appears and leaves when
//    it goes; a stream moved to another sink is captured again there when
//    the server ends its capture (PulseAudio does; PipeWire keeps the
//    capture on the stream through the move, and it is kept). Nothing
//    stands in while the app has no playback stream: the track is silence,
//    never another app's sound or a microphone.
// Samples are placed by the server's timing (the age of the data when it is
// read), so tracks line up by when they were captured, whatever the sizes
// and times of the blocks; each file covers the recording's wall time.
// The files are written by the recording's writer thread (FileWriter in
// recording.cpp): the mixer's blocks go to it through a queue of at most
// FileWriter::kBacklogBytes; the writer appends them, syncs the files about
// once a second and finishes them at the end. A disk slower than the sound
// costs that memory; beyond it a block is written as silence of its length
// (so the files keep the recording's wall time) and an Error tells of the
// gap, once per gap. Only the files' creation (open, and the 44-byte headers),
// at the start, happens on the sound thread, so that an unusable directory
// is refused before any capture; the directory's fsync is the writer's.
// Events, handed to the dispatch thread (Deliver) in this order, never
// inside a libpulse callback:
//  RecordingStarted and CaptureStatus{Audio, true} once a capture has
//  delivered sound; at the end the recorder is told (RecordingRequest::over),
//  then an Error if the recording failed or its files cannot be found where
//  they were written, CaptureStatus{Audio, false}, RecordingEnded, and
//  RecordingReady with the files' paths once they are complete, synced and
//  closed (the paths where the files are now, should the directory have been
//  renamed).
// A recording that ends before any sound arrived leaves no files: it reports
// RecordingEnded alone (ended normally) or the Error alone (failed: the
// output directory missing, not a directory or not writable; a sample rate
// the server refuses; a capture refused before any sound arrived).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "monitor/monitor.h"
#include "monitor/pulse/detector.h"
#include "monitor/pulse/pulse_api.h"
#include "recording/mixer.h"
#include "recording/recording_files.h"

namespace quorvel::pulse {

// The cause that ends recordings when the server goes away.
inline constexpr const char* kConnectionLost = "sound server connection lost";

class FileWriter;

class RecordingSession final : private recording::Mixer::Output {
 public:
  // The longest the dispatch thread waits for the writer to finish the
  // files at the end; past it (a stalled disk) the end is reported with an
  // Error and without RecordingReady.
  static constexpr Clock::duration kFinishWait = std::chrono::seconds(30);

  // Opens the streams and the files, or reports why it could not (over(),
  // then Error) and returns null.
  static std::unique_ptr<RecordingSession> start(const Api& api, pa_context* context,
                                                 RecordingRequest request,
                                                 const Detector& detector, Clock::time_point now,
                                                 Deliver deliver);

  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;
  // Closes the streams if end() did not; no callback of them runs after.
  ~RecordingSession();

  std::uint64_t generation() const noexcept { return request_.generation; }

  // Ends one capture (a stop action of the recorder).
  void stop(CapturePart part);
  // Ends both captures: the recording is to end normally.
  void stop();
  // Both captures have been stopped: the recording is to end normally.
  bool stopped() const noexcept { return microphone_stopped_ && playback_stopped_; }
  // RecordingStarted has been reported: sound arrives.
  bool started() const noexcept { return started_; }
  // The failure that must end the recording, if one happened.
  const std::optional<std::string>& failure() const noexcept { return failure_; }

  // Captures what the model says the meeting app uses now: its source, and
  // each of its playback streams on the sink it plays to.
  void follow(const Detector& detector);
  // One round of the loop: the started events, the timeline written out
  // (to the writer), a failure of the writer taken up.
  void tick(Clock::time_point now);
  // Ends the recording, with `error` as its cause if it failed, and reports.
  // The session is spent afterwards.
  void end(std::optional<std::string> error);

 private:
  struct Capture {
    RecordingSession* session = nullptr;
    recording::Track track = recording::Track::Microphone;
    recording::Mixer::InputId input = 0;
    pa_stream* stream = nullptr;
    std::uint32_t sink_input = kNoIndex;  // playback: the monitored stream
    // The source (microphone) or sink (playback) captured; kNoIndex for the
    // default source.
    std::uint32_t device = kNoIndex;
    // The server ended the capture (or moved it away from what it was
    // for); the model's version and the time when follow() first saw it.
    bool lost = false;
    std::uint64_t lost_at = 0;
    Clock::time_point lost_since{};
    // When the first data arrived (on the wall clock, as libpulse stamps
    // its timing snapshots, and on the loop's clock), and whether a
    // snapshot taken since then has come: data waits for one (on_read()).
    std::optional<timeval> first_data;
    Clock::time_point first_data_at{};
    bool timing_fresh = false;
  };

  RecordingSession(const Api& api, pa_context* context, RecordingRequest request,
                   std::shared_ptr<FileWriter> writer, Clock::time_point start, Deliver deliver);

  // A capture of `device` (a source name or index) for `track`, monitoring
  // `sink_input` unless it is kNoIndex; null when libpulse refuses at once.
  // `old`, if any, is the capture it is made in place of: closed, and its
  // place on the timeline taken over.
  std::unique_ptr<Capture> open(recording::Track track, const std::string& device,
                                std::uint32_t device_index, std::uint32_t sink_input,
                                std::unique_ptr<Capture> old);
  // Closes the capture's stream and takes it off the timeline.
  void drop(std::unique_ptr<Capture>& capture) noexcept;
  void close(pa_stream*& stream) noexcept;
  // Whether a lost capture waits before it is made again: until the model
  // changes (the move or removal that ended it is on its way), or for
  // kRetryLost at most, so that a capture ended for no reason the model
  // shows is not lost for good, nor remade in a busy loop.
  bool waits(Capture& capture, std::uint64_t version) const;
  void follow_microphone(const MeetingStreams* streams, std::uint64_t version);
  void follow_playback(const Detector& detector, const MeetingStreams* streams,
                       std::uint64_t version);
  recording::Mixer::Position position_at(Clock::time_point t) const noexcept;
  // Hands `event` to the dispatch thread.
  void emit(Event event) const;

  void deliver(std::span<const std::int16_t> microphone, std::span<const std::int16_t> playback,
               std::span<const std::int16_t> mixed) override;

  static void on_read(pa_stream* stream, std::size_t bytes, void* capture) noexcept;
  static void on_state(pa_stream* stream, void* capture) noexcept;
  static void on_moved(pa_stream* stream, void* capture) noexcept;
  static void on_suspended(pa_stream* stream, void* capture) noexcept;
  // A stream closed while it was still being created; `api` is the table.
  static void on_closing_state(pa_stream* stream, void* api) noexcept;

  const Api& api_;
  pa_context* const context_;
  RecordingRequest request_;
  const Deliver deliver_;
  std::shared_ptr<FileWriter> writer_;
  bool in_gap_ = false;  // the writer's backlog is full: blocks go as silence
  recording::Mixer mixer_;
  const Clock::time_point start_;  // position 0 of the timeline
  std::unique_ptr<Capture> microphone_;
  std::map<std::uint32_t, std::unique_ptr<Capture>> playback_;  // by sink input
  bool microphone_stopped_ = false;
  bool playback_stopped_ = false;
  bool delivered_ = false;  // some capture delivered sound
  bool recheck_ = false;    // a callback asks follow() to look again
  std::uint64_t followed_ = UINT64_MAX;  // the model's version follow() last acted on
  bool started_ = false;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

}  // namespace quorvel::pulse
