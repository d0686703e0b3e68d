// One recording, whatever platform captures it: the timeline mixer
// (mixer.h), the three WAV files (recording_files.h) and their writer
// thread, the recording's clock, the downmix of the captures, and the events
// the host hears, in their order. A backend opens its captures, tells the
// session which track each feeds (add_input), and hands it each capture's
// frames with their timing (push, gap) as they come; it calls tick() once
// per round of its loop and end() at the end. Everything here runs on the
// backend's sound thread but the writer and what goes to the dispatch
// thread through the request's Deliver.
//
// Samples are placed by their timing (where on the recording's clock the
// first frame of a block was captured), so tracks line up by when they were
// captured, whatever the sizes and times of the blocks; each file covers the
// recording's wall time.
// The files are written by the recording's writer thread (FileWriter in
// session.cpp): the mixer's blocks go to it through a queue of at most
// FileWriter::kBacklogBytes; the writer appends them, syncs the files about
// once a second and finishes them at the end. A disk slower than the sound
// costs that memory; beyond it a block is written as silence of its length
// (so the files keep the recording's wall time) and an Error tells of the
// gap, once per gap. The writer also makes the files (their checks, open,
// headers, the directory's fsync), so that a directory that hangs (a network
// mount gone away) never holds up the sound thread; an unusable one fails
// the session at its next round, before anything was reported, and the
// recording ends as one refused (the recorder told, then the Error).
// Events, handed to the dispatch thread (Deliver) in this order:
//  RecordingStarted and CaptureStatus{Audio, true} once a capture has
//  delivered sound and the files exist (at the first tick() after both, or
//  at the end); at the end
//  the recorder is told (RecordingRequest::over), then an Error if the
//  recording failed or its files cannot be found where they were written,
//  CaptureStatus{Audio, false}, RecordingEnded, and RecordingReady with the
//  files' paths once they are complete, synced and closed (the paths where
//  the files are now, should the directory have been renamed).
// A recording that ends before any sound arrived leaves no files: it reports
// RecordingEnded alone (ended normally) or the Error alone (failed: the
// output directory missing, not a directory or not writable; a capture
// refused before any sound arrived).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "monitor/platform.h"
#include "recording/mixer.h"

namespace quorvel::recording {

class FileWriter;

class Session final : private Mixer::Output {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest the dispatch thread waits for the writer to finish the
  // files at the end; past it (a stalled disk) the end is reported with an
  // Error and without RecordingReady.
  static constexpr Clock::duration kFinishWait = std::chrono::seconds(30);

  // Captures are taken as interleaved 16-bit stereo and made mono here.
  static constexpr std::uint8_t kCaptureChannels = 2;
  static constexpr std::size_t kFrameBytes = kCaptureChannels * sizeof(std::int16_t);

  // Starts the writer, which makes the files, with `now` as position 0 of
  // the timeline; or reports why it could not (refuse) and returns null.
  static std::unique_ptr<Session> open(RecordingRequest request, Clock::time_point now,
                                       Deliver deliver);
  // Reports a recording that does not start: the recorder is told it is
  // over, then the Error `cause`, if any, follows.
  static void refuse(RecordingRequest& request, const Deliver& deliver,
                     std::optional<std::string> cause);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Without end(): the timeline written out up to now and the files
  // finished (kept when sound came), with nothing reported.
  ~Session();

  const RecordingRequest& request() const noexcept { return request_; }
  // The recorder's number for this recording.
  std::uint64_t recording() const noexcept { return request_.recording; }

  // Where on the timeline the time `t` lies.
  Mixer::Position position_at(Clock::time_point t) const noexcept;

  // The timeline's inputs, one per capture (see Mixer).
  Mixer::InputId add_input(Track track) { return mixer_.add_input(track); }
  Mixer::InputId replace_input(Mixer::InputId old, Track track) {
    return mixer_.replace_input(old, track);
  }
  void remove_input(Mixer::InputId input) { mixer_.remove_input(input); }
  void reanchor(Mixer::InputId input) { mixer_.reanchor(input); }

  // A capture's frames (interleaved stereo, kCaptureChannels a frame), the
  // first captured at position `at`; `timed` when `at` rests on the
  // platform's timing rather than on what was buffered alone. Made mono as
  // the mean of the two channels: servers disagree on a mono downmix
  // (PipeWire's keeps the power of a stereo signal, so a tone at -2 dBFS in
  // both channels clips there, where PulseAudio averages), and both copy a
  // mono source into both channels, so the mean gives it back exactly.
  void push(Mixer::InputId input, Mixer::Position at, std::span<const std::int16_t> stereo,
            bool timed);
  // A hole of `frames` in a capture, at `at`: silence.
  void gap(Mixer::InputId input, Mixer::Position at, std::size_t frames, bool timed) {
    mixer_.gap(input, at, frames, timed);
  }

  // Some capture has delivered sound.
  bool delivered() const noexcept { return delivered_; }
  // RecordingStarted has been reported.
  bool started() const noexcept { return started_; }
  // The failure that must end the recording, if one happened.
  const std::optional<std::string>& failure() const noexcept { return failure_; }
  // Records `cause` as the failure, unless one came before.
  void fail(std::string cause);

  // One round of the backend's loop: the started events, the timeline
  // written out up to `now` (to the writer), a failure of the writer taken
  // up.
  void tick(Clock::time_point now);
  // Ends the recording at `now`, with `error` as its cause if it failed, and
  // reports. The backend has closed its captures before. The session is
  // spent afterwards.
  void end(std::optional<std::string> error, Clock::time_point now);
  // Whether every capture that delivered has delivered what it captured
  // before `t`.
  bool covers(Clock::time_point t) const noexcept { return mixer_.covers(position_at(t)); }

 private:
  Session(RecordingRequest request, std::shared_ptr<FileWriter> writer, Clock::time_point start,
          Deliver deliver);

  // Hands `event` to the dispatch thread.
  void emit(Event event) const;
  void report_started();

  void deliver(std::span<const std::int16_t> self, std::span<const std::int16_t> others,
               std::span<const std::int16_t> mixed) override;

  RecordingRequest request_;
  const Deliver deliver_;
  std::shared_ptr<FileWriter> writer_;
  bool in_gap_ = false;  // the writer's backlog is full: blocks go as silence
  Mixer mixer_;
  const Clock::time_point start_;  // position 0 of the timeline
  bool delivered_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

}  // namespace quorvel::recording
