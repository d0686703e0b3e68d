// The libpulse side of one recording, on the sound thread's loop: the
// capture streams, whose data and timing feed the recording's session
// (recording/session.h: the mixer, the files, the clock and the events).
//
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
// Each capture has a connection of its own to the server the monitor's
// connection uses: under a forced graph quantum, PipeWire's pulse server
// before 1.6 starves all but one record stream of a connection for seconds,
// and what comes that late is past the mixer's hold. The recording's
// Connector makes each connection off the sound thread (making one reads
// files, which a stalled home would hold) and hands it over ready; the
// capture's stream is made then. A connection that fails is a capture that
// failed.
// Each block is placed by the server's timing (the age of the data when it
// is read). The session's events are handed to the dispatch thread, never
// inside a libpulse callback. A sample rate the server refuses, or a capture
// refused before any sound arrived, ends the recording with the Error alone.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "meeting/detector.h"
#include "monitor/platform.h"
#include "monitor/pulse/connector.h"
#include "monitor/pulse/pulse_api.h"
#include "recording/session.h"

namespace quorvel::pulse {

// The backend speaks the meeting model's terms: it feeds that model.
using namespace meeting;

// The cause that ends recordings when the server goes away.
inline constexpr const char* kConnectionLost = "sound server connection lost";

class Captures final {
 public:
  // Opens the streams and the session, or reports why it could not (over(),
  // then Error) and returns null.
  // `loop` is the sound thread's loop, `context` the monitor's connection
  // on it (whose server the captures connect to), `detector` the model it
  // feeds (told of the captures' clients, which are the library's own).
  // `ring`, thread-safe, wakes the loop for a round once a capture's
  // connection is ready (Connector).
  static std::unique_ptr<Captures> start(const Api& api, pa_mainloop_api* loop,
                                         pa_context* context, RecordingRequest request,
                                         Detector& detector, Clock::time_point now,
                                         Deliver deliver, std::function<void()> ring);

  Captures(const Captures&) = delete;
  Captures& operator=(const Captures&) = delete;
  // Closes the streams if end() did not; no callback of them runs after.
  ~Captures();

  std::uint64_t recording() const noexcept { return session_->recording(); }
  // The meeting it records (MonitorEvent::meeting).
  std::uint64_t meeting() const noexcept { return session_->request().meeting; }
  // RecordingStarted has been reported: sound arrives.
  bool started() const noexcept { return session_->started(); }
  // The failure that must end the recording, if one happened.
  const std::optional<std::string>& failure() const noexcept { return session_->failure(); }

  // Takes in the connections made since the last round, then captures what
  // the model says the meeting app uses now: its source, and each of its
  // playback streams on the sink it plays to.
  void follow();
  // One round of the loop: lost captures looked at again, and the session's
  // round (the started events, the timeline written out).
  void tick(Clock::time_point now);
  // Ends the recording at `at` (now if not given), with `error` as its cause
  // if it failed, and reports. Spent afterwards.
  void end(std::optional<std::string> error, std::optional<Clock::time_point> at = std::nullopt);
  // Whether every capture has delivered what it captured before `t`.
  bool covers(Clock::time_point t) const noexcept { return session_->covers(t); }

 private:
  struct Capture {
    Captures* captures = nullptr;
    recording::Track track = recording::Track::Microphone;
    recording::Mixer::InputId input = 0;
    // The capture's own connection, asked of the connector (`ticket` until
    // it is handed over); its stream is made once it is.
    Connector::Ticket ticket = 0;
    std::unique_ptr<Link> link;
    std::uint32_t client = kNoIndex;  // the connection's client, once ready
    std::string device_name;          // what the stream records from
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
    // The loss was of the capture's own connection (closed by the server or
    // a mixer's "kill"): nothing in the model is on its way for it.
    bool connection_lost = false;
    Clock::time_point opened{};  // when open() made it
    // When the first data arrived (on the wall clock, as libpulse stamps
    // its timing snapshots, and on the loop's clock), and whether a
    // snapshot taken since then has come: data waits for one (on_read()).
    std::optional<timeval> first_data;
    Clock::time_point first_data_at{};
    bool timing_fresh = false;

    // The connection's context once handed over, else null.
    pa_context* context() const noexcept { return link ? link->context() : nullptr; }
  };

  Captures(const Api& api, pa_mainloop_api* loop, std::string server, Detector& detector,
           std::unique_ptr<recording::Session> session, std::function<void()> ring);

  // A capture of `device` (a source name or index) for `track`, monitoring
  // `sink_input` unless it is kNoIndex; null when libpulse refuses at once
  // (why: refusal_). `old`, if any, is the capture it is made in place of:
  // closed, and its place on the timeline taken over.
  std::unique_ptr<Capture> open(recording::Track track, const std::string& device,
                                std::uint32_t device_index, std::uint32_t sink_input,
                                std::unique_ptr<Capture> old);
  // Takes in the connections the connector has made since the last call.
  void take_connections();
  // The capture whose connection `ticket` is, or null.
  Capture* waiting_for(Connector::Ticket ticket) noexcept;
  // The capture's connection is ready: its stream is made.
  void connected(Capture& capture) noexcept;
  // The capture's connection (`connection`) or stream failed with `error`.
  void failed(Capture& capture, const char* error, bool connection) noexcept;
  // Closes the capture's stream and takes it off the timeline.
  void drop(std::unique_ptr<Capture>& capture) noexcept;
  // Closes the capture's stream and connection (or calls off the one being
  // made); no callback of either runs afterwards.
  void close(Capture& capture) noexcept;
  // Whether a lost capture waits before it is made again: until the model
  // changes (the move or removal that ended it is on its way), or for
  // kRetryLost at most, so that a capture ended for no reason the model
  // shows is not lost for good, nor remade in a busy loop. A lost
  // connection waits for nothing but kReconnect since the capture was made.
  bool waits(Capture& capture, std::uint64_t version) const;
  void follow_microphone(const MeetingStreams* streams, std::uint64_t version);
  void follow_playback(const MeetingStreams* streams, std::uint64_t version);
  static void on_read(pa_stream* stream, std::size_t bytes, void* capture) noexcept;
  static void on_state(pa_stream* stream, void* capture) noexcept;
  static void on_moved(pa_stream* stream, void* capture) noexcept;
  static void on_suspended(pa_stream* stream, void* capture) noexcept;
  static void on_connection_state(pa_context* context, void* capture) noexcept;

  const Api& api_;
  pa_mainloop_api* const loop_;
  // The server the monitor's connection uses ("" for libpulse's default).
  const std::string server_;
  Detector& detector_;
  Connector connector_;
  std::string refusal_;  // why the last open() returned null
  std::unique_ptr<recording::Session> session_;
  std::unique_ptr<Capture> microphone_;
  std::map<std::uint32_t, std::unique_ptr<Capture>> playback_;  // by sink input
  bool recheck_ = false;    // a callback asks follow() to look again
  std::uint64_t followed_ = UINT64_MAX;  // the model's version follow() last acted on
  bool ended_ = false;
};

}  // namespace quorvel::pulse
