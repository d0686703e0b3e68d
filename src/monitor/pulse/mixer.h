// Aligning the two captured tracks of a recording and mixing them.
//
// The microphone ("self") and the meeting app's playback ("others") arrive
// as chunks from two capture streams, at different times and in different
// sizes. The mixer lines them up by sample position: sample n of one track
// meets sample n of the other. Whatever both tracks have delivered goes out
// at once to the Output as three aligned blocks of equal length: self,
// others, and their sample-wise saturating sum. Writing all three files from
// these blocks keeps the files exactly equal in length.
//
// The track that is ahead waits in a ring of max_lead samples, allocated
// once: that is all the memory the mixer holds, whatever the tracks do. When
// the leader gets more than max_lead samples ahead (the other track stalled
// or stopped delivering), its oldest samples go out against silence: the
// silent track is padded, so output never lags the leader by more than
// max_lead and the two tracks never drift further apart than that. Samples
// of a padded track that arrive later are appended after the padding, not
// dropped: the mixer never discards audio. max_lead must exceed the capture
// streams' chunk size, or ordinary chunking counts as a stall; 50 ms against
// chunks of 10-20 ms is the intended setting.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorvel::pulse {

class Mixer {
 public:
  enum class Track : std::uint8_t { Self, Others };

  // Receives aligned blocks; the three spans have equal length and are valid
  // only during the call.
  class Output {
   public:
    virtual void deliver(std::span<const std::int16_t> self, std::span<const std::int16_t> others,
                         std::span<const std::int16_t> mixed) = 0;

   protected:
    ~Output() = default;
  };

  static constexpr std::size_t kBlockSamples = 1024;

  // The lead, in samples, that `lead` amounts to at `sample_rate`.
  static std::size_t samples_for(std::uint32_t sample_rate, std::chrono::milliseconds lead);

  // `output` must outlive the mixer.
  Mixer(std::size_t max_lead, Output& output);
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Takes one chunk of `track` and delivers what is now aligned.
  void push(Track track, std::span<const std::int16_t> samples);
  // Delivers what one track holds beyond the other, against silence, so the
  // output covers everything pushed. For the end of a recording.
  void drain();

  // The saturating sum of two samples.
  static std::int16_t mix(std::int16_t a, std::int16_t b) noexcept;

  // Observers, for tests and figures.
  std::uint64_t delivered() const noexcept { return delivered_; }
  std::uint64_t padded(Track track) const noexcept { return padded_[index(track)]; }
  std::size_t pending() const noexcept { return count_; }
  std::size_t max_lead() const noexcept { return capacity_; }

 private:
  static std::size_t index(Track t) noexcept { return t == Track::Self ? 0 : 1; }

  // Adds n aligned frames to the block; a null track is silence.
  void emit(Track leader, const std::int16_t* lead, const std::int16_t* lag, std::size_t n);
  // Delivers the oldest n pending samples of the leader against silence.
  void pad_pending(std::size_t n);
  // Delivers the oldest n pending samples against the other track's `lag`.
  void match_pending(const std::int16_t* lag, std::size_t n);
  void append_pending(std::span<const std::int16_t> samples);
  void flush();

  Output& output_;
  const std::size_t capacity_;
  std::unique_ptr<std::int16_t[]> ring_;
  std::size_t head_ = 0;  // oldest pending sample
  std::size_t count_ = 0;
  Track leader_ = Track::Self;  // owner of the pending samples, when count_ > 0

  std::array<std::int16_t, kBlockSamples> block_self_{};
  std::array<std::int16_t, kBlockSamples> block_others_{};
  std::array<std::int16_t, kBlockSamples> block_mixed_{};
  std::size_t block_len_ = 0;

  std::uint64_t delivered_ = 0;
  std::array<std::uint64_t, 2> padded_{};
};

}  // namespace quorvel::pulse
