#include "recording/mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::recording {
namespace {

using Position = Mixer::Position;

// Collects what the mixer delivers, checking that the blocks are aligned.
struct Collector final : Mixer::Output {
  std::vector<std::int16_t> microphone, playback, mixed;
  void deliver(std::span<const std::int16_t> m, std::span<const std::int16_t> p,
               std::span<const std::int16_t> x) override {
    ASSERT_EQ(m.size(), p.size());
    ASSERT_EQ(m.size(), x.size());
    ASSERT_LE(m.size(), Mixer::kBlockSamples);
    microphone.insert(microphone.end(), m.begin(), m.end());
    playback.insert(playback.end(), p.begin(), p.end());
    mixed.insert(mixed.end(), x.begin(), x.end());
  }
};

// A simulated capture stream. Its device runs `speed` times as fast as the
// recording's clock and starts capturing at `start`; it hands over a chunk
// once `chunk` samples are captured, `delay` later; the estimate it passes
// is what the server's timing would say: the true position of the chunk's
// first sample, give or take `jitter` (alternating sign).
struct Shape {
  Track track;
  std::size_t chunk;
  double speed = 1.0;
  Position start = 0;
  Position delay = 0;
  Position jitter = 0;
  std::function<std::int16_t(double)> signal;  // by true position
};

struct Stream : Shape {
  explicit Stream(Shape shape) : Shape(std::move(shape)) {}
  std::optional<Mixer::InputId> id;
  std::uint64_t handed = 0;  // device samples handed over
  int flip = 1;

  // The true position of device sample k.
  double position_of(std::uint64_t k) const { return static_cast<double>(start) + k / speed; }

  void run(Mixer& mixer, Position now) {
    if (!id) id = mixer.add_input(track);
    for (;;) {
      const std::uint64_t last = handed + chunk - 1;
      if (position_of(last) + static_cast<double>(delay) > static_cast<double>(now)) return;
      std::vector<std::int16_t> samples(chunk);
      for (std::size_t i = 0; i < chunk; ++i) samples[i] = signal(position_of(handed + i));
      flip = -flip;
      const auto estimate = static_cast<Position>(std::llround(position_of(handed))) + flip * jitter;
      mixer.push(*id, estimate, samples);
      handed += chunk;
    }
  }
};

// Runs the streams for `seconds` with an advance every `tick` samples.
Collector simulate(std::uint32_t rate, const std::vector<Shape>& shapes, double seconds,
                   Position tick) {
  std::vector<Stream> streams(shapes.begin(), shapes.end());
  Collector out;
  Mixer mixer(rate, out);
  const auto end = static_cast<Position>(seconds * rate);
  for (Position now = 0; now < end; now += tick) {
    for (auto& s : streams) s.run(mixer, now);
    mixer.advance(now);
  }
  mixer.finish(end);
  EXPECT_EQ(mixer.written(), end);
  return out;
}

// A steady level that steps from 0 to `level` at true position `at`: the
// first non-zero sample of the output marks where `at` landed.
std::function<std::int16_t(double)> step_at(double at, std::int16_t level) {
  return [at, level](double p) { return p >= at ? level : std::int16_t{0}; };
}

std::optional<std::size_t> first_nonzero(const std::vector<std::int16_t>& v, std::size_t from = 0) {
  for (std::size_t i = from; i < v.size(); ++i)
    if (v[i] != 0) return i;
  return std::nullopt;
}

// The longest run of zeros after `from` and before `to`.
std::size_t longest_silence(const std::vector<std::int16_t>& v, std::size_t from, std::size_t to) {
  std::size_t best = 0, run = 0;
  for (std::size_t i = from; i < std::min(to, v.size()); ++i) {
    run = v[i] == 0 ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

TEST(Mixer, MixesEachTrackAtMinusSixDecibels) {
  struct Case {
    std::int32_t microphone, playback;
    std::int16_t mixed;
  };
  for (const Case c : {Case{0, 0, 0}, Case{1000, -3000, -1000}, Case{32767, 32767, 32767},
                       Case{-32768, -32768, -32768}, Case{32767, -32768, 0},
                       Case{20000, 20000, 20000}, Case{60000, 30000, 32767}}) {
    EXPECT_EQ(Mixer::mix(c.microphone, c.playback), c.mixed) << c.microphone << " + " << c.playback;
  }
  // Full-scale tracks never clip the mix: no sum of two in-range samples
  // leaves the range.
  for (std::int32_t a = -32768; a <= 32767; a += 4097)
    for (std::int32_t b = -32768; b <= 32767; b += 4099) {
      const std::int32_t exact = (a + b) / 2;
      EXPECT_EQ(Mixer::mix(a, b), exact);
    }
}

// Streams delivered in 10 ms, 200 ms and 2 s blocks, with delays and jitter
// of a loaded machine: each track's onset lands where it was captured, the
// files cover the wall time exactly, and nothing is lost as late.
TEST(Mixer, PlacesBurstsByStreamTimeNotByArrival) {
  constexpr std::uint32_t kRate = 16000;
  struct Case {
    std::size_t microphone_chunk, playback_chunk;
    Position delay, jitter;
  };
  for (const Case c : {Case{160, 160, 320, 16}, Case{160, 3200, 800, 48}, Case{320, 32000, 1600, 80},
                       Case{32000, 160, 320, 0}}) {
    const double onset = 5.0 * kRate;  // both tracks start sounding at 5 s
    const std::vector<Shape> streams = {
        {Track::Microphone, c.microphone_chunk, 1.0, 40, c.delay, c.jitter, step_at(onset, 1000)},
        {Track::Playback, c.playback_chunk, 1.0, 200, c.delay, c.jitter, step_at(onset, 3000)},
    };
    Collector out = simulate(kRate, streams, 30.0, 160);
    ASSERT_EQ(out.microphone.size(), 30u * kRate);
    const auto m = first_nonzero(out.microphone);
    const auto p = first_nonzero(out.playback);
    ASSERT_TRUE(m && p);
    // The jitter is the only error left, well within 20 ms (320 samples).
    EXPECT_NEAR(static_cast<double>(*m), onset, static_cast<double>(c.jitter) + 2);
    EXPECT_NEAR(static_cast<double>(*p), onset, static_cast<double>(c.jitter) + 2);
    EXPECT_EQ(out.mixed[*p + 10], Mixer::mix(1000, 3000));
    // Once sounding, no track falls silent: nothing spliced, nothing lost.
    // (Up to the last 2 s block that arrived before the end.)
    EXPECT_LE(longest_silence(out.microphone, *m, 27 * kRate), 1u);
    EXPECT_LE(longest_silence(out.playback, *p, 27 * kRate), 1u);
  }
}

// Devices 0.05 % fast and slow against the recording's clock (five times
// what real devices differ by): over a minute that is 30 ms each way,
// absorbed by single samples spread over the minute; a step near the end
// still lands within 20 ms.
TEST(Mixer, AbsorbsDriftWithSingleSamples) {
  constexpr std::uint32_t kRate = 48000;
  for (const double speed : {1.0005, 0.9995}) {
    const double onset = 55.0 * kRate;
    const std::vector<Shape> streams = {
        {Track::Microphone, 480, 1.0, 0, 960, 0, step_at(5.0 * kRate, 1000)},
        {Track::Playback, 960, speed, 0, 1920, 96,
         [onset](double p) { return p >= onset ? std::int16_t{-2000} : std::int16_t{2000}; }},
    };
    Collector out = simulate(kRate, streams, 60.0, 480);
    ASSERT_EQ(out.playback.size(), 60u * kRate);
    // The step from +2000 to -2000 in playback.
    std::size_t step = 0;
    for (std::size_t i = kRate; i < out.playback.size(); ++i)
      if (out.playback[i] < 0) {
        step = i;
        break;
      }
    EXPECT_NEAR(static_cast<double>(step), onset, 0.020 * kRate) << "speed " << speed;
    EXPECT_LE(longest_silence(out.playback, 100, 59 * kRate), 0u) << "speed " << speed;
  }
}

// A device that stalls for half a second and resumes with its estimates
// moved on (suspended), and a hole the server reports: both leave silence
// where they were, and the rest stays in place.
TEST(Mixer, GapsAreSilenceInPlace) {
  constexpr std::uint32_t kRate = 8000;
  Collector out;
  Mixer mixer(kRate, out);
  const auto mic = mixer.add_input(Track::Microphone);
  const std::vector<std::int16_t> ten_ms(80, 500);
  Position now = 0;
  for (int i = 0; i < 100; ++i, now += 80) {  // 0-1 s
    mixer.push(mic, now, ten_ms);
    mixer.advance(now + 80);
  }
  now += 4000;  // 1-1.5 s: nothing arrives
  for (int i = 0; i < 50; ++i, now += 80) {  // 1.5-2 s
    mixer.push(mic, now, ten_ms);
    mixer.advance(now + 80);
  }
  mixer.gap(mic, now, 800);  // 2-2.1 s: a hole
  now += 800;
  for (int i = 0; i < 90; ++i, now += 80) {  // 2.1-3 s
    mixer.push(mic, now, ten_ms);
    mixer.advance(now + 80);
  }
  mixer.finish(3 * kRate);
  ASSERT_EQ(out.microphone.size(), 3u * kRate);
  EXPECT_EQ(mixer.jumps(), 1u);
  auto all = [&](std::size_t from, std::size_t to, std::int16_t v) {
    return std::all_of(out.microphone.begin() + static_cast<std::ptrdiff_t>(from),
                       out.microphone.begin() + static_cast<std::ptrdiff_t>(to),
                       [v](std::int16_t s) { return s == v; });
  };
  EXPECT_TRUE(all(0, 8000, 500));
  EXPECT_TRUE(all(8000, 12000, 0));
  EXPECT_TRUE(all(12000, 16000, 500));
  EXPECT_TRUE(all(16000, 16800, 0));
  EXPECT_TRUE(all(16800, 24000, 500));
  EXPECT_TRUE(std::all_of(out.playback.begin(), out.playback.end(), [](auto s) { return s == 0; }));
}

// Playback inputs come and go: the track is their sum while they overlap,
// silence before the first, and what a removed input delivered stays.
TEST(Mixer, SumsPlaybackInputsThatComeAndGo) {
  constexpr std::uint32_t kRate = 16000;
  Collector out;
  Mixer mixer(kRate, out);
  const std::vector<std::int16_t> a(160, 1000), b(160, 300);
  Mixer::InputId first = 0, second = 0;
  bool first_on = false, second_on = false;
  for (Position now = 0; now < 4 * kRate; now += 160) {
    if (now == 1 * kRate) first = mixer.add_input(Track::Playback), first_on = true;
    if (now == 2 * kRate) second = mixer.add_input(Track::Playback), second_on = true;
    if (now == 3 * kRate) mixer.remove_input(first), first_on = false;
    if (first_on) mixer.push(first, now, a);
    if (second_on) mixer.push(second, now, b);
    mixer.advance(now + 160);
  }
  mixer.finish(4 * kRate);
  ASSERT_EQ(out.playback.size(), 4u * kRate);
  EXPECT_EQ(out.playback[kRate / 2], 0);
  EXPECT_EQ(out.playback[kRate * 3 / 2], 1000);
  EXPECT_EQ(out.playback[kRate * 5 / 2], 1300);
  EXPECT_EQ(out.playback[kRate * 7 / 2], 300);
  EXPECT_EQ(out.mixed[kRate * 5 / 2], Mixer::mix(0, 1300));
}

// The hold grows to the oldest data seen; data older than what is already
// written is dropped and counted, and no placement far in the future makes
// the mixer hold more than its ring.
TEST(Mixer, HoldGrowsToCoverLateDataWithinItsBound) {
  constexpr std::uint32_t kRate = 1000;
  Collector out;
  Mixer mixer(kRate, out);
  const auto in = mixer.add_input(Track::Playback);
  EXPECT_EQ(mixer.hold(), Mixer::samples_for(kRate, Mixer::kMinHold));
  mixer.advance(5000);
  EXPECT_EQ(mixer.written(), 5000 - static_cast<Position>(mixer.hold()));
  // A second's burst from 1 s ago: older than the 300 ms held.
  const std::vector<std::int16_t> burst(1000, 7);
  mixer.push(in, 4000, burst);
  EXPECT_EQ(mixer.late(), 700u);
  EXPECT_GE(mixer.hold(), 1000u);
  EXPECT_LE(mixer.hold(), Mixer::samples_for(kRate, Mixer::kMaxHold));
  // Far ahead: written out up to one ring behind it, never more memory.
  mixer.push(in, 60'000, burst);
  EXPECT_GE(mixer.written(), 60'000 - static_cast<Position>(Mixer::samples_for(kRate, Mixer::kMaxHold + Mixer::kSlack)) - 2);
  mixer.finish(62'000);
  EXPECT_EQ(out.playback.size(), 62'000u);
  EXPECT_EQ(std::count(out.playback.begin(), out.playback.end(), 7), 300 + 1000);
}

// A capture made again (a stream moved, a source switched) delivers some of
// what the one it replaces did: none of it is laid twice, and the rest goes
// on in place. An input placed first without timing moves once to the first
// timed estimate rather than slipping there.
TEST(Mixer, AReplacedCaptureAndTheFirstTimingMoveItOnce) {
  constexpr std::uint32_t kRate = 8000;
  Collector out;
  Mixer mixer(kRate, out);
  const std::vector<std::int16_t> chunk(80, 1000);
  const auto first = mixer.add_input(Track::Microphone);
  Mixer::InputId second = 0;
  const auto third = mixer.add_input(Track::Playback);
  for (Position now = 0; now < 2 * kRate; now += 80) {
    if (now < kRate) {
      mixer.push(first, now, chunk);
    } else {
      // At 1 s the microphone is captured again; the new capture's first
      // block reaches 50 ms back into the old one's.
      if (now == kRate) {
        second = mixer.replace_input(first, Track::Microphone);
        mixer.push(second, now - 400, std::vector<std::int16_t>(400, 1000));
      }
      mixer.push(second, now, chunk);
    }
    // The playback is untimed for its first half second, 30 ms off.
    const bool timed = now >= kRate / 2;
    mixer.push(third, timed ? now : now + 240, chunk, timed);
    mixer.advance(now + 80);
  }
  mixer.finish(2 * kRate);
  EXPECT_EQ(*std::max_element(out.microphone.begin(), out.microphone.end()), 1000);
  EXPECT_EQ(longest_silence(out.microphone, 0, 2 * kRate), 0u);
  EXPECT_EQ(mixer.slipped(), 0u);
  // The timed placement took over at 0.5 s: the blocks before it are where
  // the untimed count put them, 30 ms late; from there on in place.
  EXPECT_EQ(first_nonzero(out.playback), std::optional<std::size_t>(240));
  EXPECT_EQ(out.playback[kRate / 2 + 80], 1000);
  EXPECT_EQ(*std::max_element(out.playback.begin(), out.playback.end()), 1000);
}

// A capture whose device was suspended (reanchor()) and which is then made
// again before it delivered anew: the new capture's first block, reaching
// back into what the old one delivered, is not laid over it.
TEST(Mixer, AReplacedCaptureAfterAReanchorLaysNothingTwice) {
  constexpr std::uint32_t kRate = 8000;
  Collector out;
  Mixer mixer(kRate, out);
  const std::vector<std::int16_t> chunk(80, 1000);
  const auto first = mixer.add_input(Track::Microphone);
  Mixer::InputId second = 0;
  for (Position now = 0; now < 2 * kRate; now += 80) {
    if (now < kRate) {
      mixer.push(first, now, chunk);
    } else {
      if (now == kRate) {
        mixer.reanchor(first);
        second = mixer.replace_input(first, Track::Microphone);
        mixer.push(second, now - 400, std::vector<std::int16_t>(400, 1000));
      }
      mixer.push(second, now, chunk);
    }
    mixer.advance(now + 80);
  }
  mixer.finish(2 * kRate);
  EXPECT_EQ(*std::max_element(out.microphone.begin(), out.microphone.end()), 1000);
  EXPECT_EQ(longest_silence(out.microphone, 0, 2 * kRate), 0u);
}

// Rates down to a few hertz still place and write every position.
TEST(Mixer, LowSampleRates) {
  for (const std::uint32_t rate : {1u, 8u, 19u}) {
    const std::vector<Shape> streams = {
        {Track::Microphone, 1, 1.0, 0, 0, 0, step_at(0, 100)},
        {Track::Playback, 4, 1.0, 2, 1, 0, step_at(0, 100)},
    };
    Collector out = simulate(rate, streams, 60.0, 1);
    ASSERT_EQ(out.microphone.size(), 60u * rate);
    // Once the hold has grown to the playback's blocks (the first one is
    // partly late at 1 Hz) until the last block, both tracks are in place.
    for (std::size_t i = 10u * rate; i < 50u * rate; ++i) {
      EXPECT_EQ(out.microphone[i], 100) << rate << " Hz, " << i;
      EXPECT_EQ(out.playback[i], 100) << rate << " Hz, " << i;
    }
  }
}

}  // namespace
}  // namespace quorvel::recording
