// The timeline of a recording: captured samples placed by when they were
// captured, and the three tracks written from it.
//
// Position. The timeline counts samples from the recording's start, at the
// recording's rate: position p is the sample captured (start + p / rate)
// seconds after the start, on the caller's clock. Each capture stream is an
// input feeding one of the two tracks (microphone, playback). With each
// chunk the caller passes its estimate of where the chunk's first sample
// belongs (the sound server's timing: now less the age of the data). The
// first chunk of an input is placed at its estimate; later chunks follow on
// from the last sample, so the stream's own clock, not the moment a chunk
// happens to arrive, decides where a sample lands: a stream delivered in
// 2-second bursts lands as evenly as one delivered every 10 ms. A hole the
// server reports (gap()) advances the input by its length in silence.
//
// Drift. Two devices' clocks run at slightly different speeds, so an input
// placed by counting slowly moves away from its estimates. The mixer keeps
// a smoothed placement error per input; once it passes kDriftTolerance it
// repeats (input behind) or drops (input ahead) single samples, at most one
// in every kSlipSpacing, until the error is back under half the tolerance.
// That follows clocks up to 0.1 % apart (real devices differ by less than
// 0.01 %) with a pitch change of 0.1 % at most while it slips, which is
// inaudible; no stretch of silence is spliced in
// and no stretch of sound is cut. An estimate more than kJump away from the
// count (a suspended device, a stream that stalled and resumed) is not
// drift: the input moves there at once, leaving silence behind it or
// laying its samples over what it delivered before.
//
// Output. The timeline is written out up to `now - hold`: a sample may
// arrive up to `hold` after it was captured and still land in place.
// Whatever no input delivered for a position is silence, so each file
// covers the recording's wall time exactly, and a track without any input
// (the app has not played yet) is silent rather than absent. The hold starts
// at kMinHold and grows, up to kMaxHold, to cover the oldest data an input
// has delivered; samples older than what was already written are dropped
// and counted (late()). The playback track sums its inputs (every playback
// stream of the app). The tracks are clamped to 16 bits; mixed is their sum
// at -6 dB each ((microphone + playback) / 2), so it clips only where a
// track's own sum does.
//
// Memory. One ring per track of kMaxHold + kSlack, allocated at creation;
// nothing grows with the recording's length or the number of inputs beyond
// a few words each.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

namespace quorvel::recording {

// The two captures of a recording, everywhere they are named: the
// microphone (the `self` file) and the meeting app's playback (`others`).
enum class Track : std::uint8_t { Microphone, Playback };

class Mixer {
 public:
  // Receives aligned blocks, named and ordered as the files they go to
  // (RecordingFiles::append): `self` is the Microphone track, `others` the
  // Playback track. The three spans have equal length and are valid only
  // during the call.
  class Output {
   public:
    virtual void deliver(std::span<const std::int16_t> self,
                         std::span<const std::int16_t> others,
                         std::span<const std::int16_t> mixed) = 0;

   protected:
    ~Output() = default;
  };

  using Position = std::int64_t;
  using InputId = std::uint32_t;

  static constexpr std::size_t kBlockSamples = 1024;
  static constexpr std::chrono::milliseconds kMinHold{300};
  static constexpr std::chrono::milliseconds kMaxHold{3000};
  static constexpr std::chrono::milliseconds kSlack{1000};
  static constexpr std::chrono::milliseconds kDriftTolerance{10};
  static constexpr std::chrono::milliseconds kJump{250};
  static constexpr std::size_t kSlipSpacing = 1000;

  // Samples in `duration` at `sample_rate`, at least 1.
  static std::size_t samples_for(std::uint32_t sample_rate, std::chrono::milliseconds duration);

  // `output` must outlive the mixer.
  Mixer(std::uint32_t sample_rate, Output& output);
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // A new input of `track`, placed by its first chunk.
  InputId add_input(Track track);
  // A new input of `track` in place of `old` (the same capture made again):
  // it lays nothing over what `old` delivered. `old` is removed.
  InputId replace_input(InputId old, Track track);
  // The input is gone; what it delivered stays on the timeline.
  void remove_input(InputId input);
  // The input's next chunk will be placed at its estimate, not by counting
  // (its device was suspended or its stream restarted).
  void reanchor(InputId input);

  // One chunk of `input`, whose first sample belongs at `estimate`. An
  // estimate that is not `timed` (the server's timing not known yet, only
  // what is buffered) may anchor the input but does not steer it; the first
  // timed one moves the input there once if they disagree.
  void push(InputId input, Position estimate, std::span<const std::int16_t> samples,
            bool timed = true);
  // A hole of `samples` in the input's stream: that much silence.
  void gap(InputId input, Position estimate, std::size_t samples, bool timed = true);

  // Writes out the timeline up to `now` less the hold.
  void advance(Position now);
  // Writes out the timeline up to `end`, the recording's last position.
  void finish(Position end);
  // Whether every input that has delivered reaches `end`: all it captured
  // before `end` is on the timeline. An input that never delivered (an app
  // that has not played) is not waited for.
  bool covers(Position end) const noexcept;

  // The -6 dB sum of two tracks' (possibly summed) samples, clamped.
  static std::int16_t mix(std::int32_t microphone, std::int32_t playback) noexcept;

  // Observers, for tests and figures.
  Position written() const noexcept { return written_; }
  std::size_t hold() const noexcept { return hold_; }
  std::uint64_t late() const noexcept { return late_; }
  std::uint64_t slipped() const noexcept { return slipped_; }
  std::uint64_t jumps() const noexcept { return jumps_; }
  // The input's placement error, estimate less count, in samples (smoothed).
  double error(InputId input) const;

 private:
  struct Input {
    Track track = Track::Microphone;
    bool anchored = false;
    bool timed = false;  // anchored by the server's timing
    Position next = 0;   // where its next sample goes
    Position floor = INT64_MIN;  // nothing goes before: delivered already
    double error = 0;    // smoothed estimate - next
    std::int64_t owed = 0;  // samples to repeat (> 0) or drop (< 0)
    std::size_t since_slip = 0;
  };

  // Places the chunk's start: anchors, jumps, or updates the drift state.
  void place(Input& in, Position estimate, bool timed);
  static void anchor(Input& in, Position estimate, bool timed);
  void put(Track track, Position at, std::int16_t sample);
  void write_until(Position end);
  void flush();

  Output& output_;
  const std::size_t capacity_;
  const std::size_t min_hold_;
  const std::size_t max_hold_;
  const double tolerance_;
  const double jump_;
  std::size_t hold_;
  std::array<std::unique_ptr<std::int32_t[]>, 2> rings_;
  Position written_ = 0;  // every position before it is written out
  Position last_now_ = 0;  // the latest advance()'s now
  std::map<InputId, Input> inputs_;
  InputId next_id_ = 0;

  std::array<std::int16_t, kBlockSamples> block_microphone_{};
  std::array<std::int16_t, kBlockSamples> block_playback_{};
  std::array<std::int16_t, kBlockSamples> block_mixed_{};
  std::size_t block_len_ = 0;

  std::uint64_t late_ = 0;
  std::uint64_t slipped_ = 0;
  std::uint64_t jumps_ = 0;
};

}  // namespace quorvel::recording
