#include "monitor/pulse/mixer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvel::pulse {
namespace {

using Track = Mixer::Track;

// Collects what the mixer delivers, checking that the blocks are aligned.
struct Collector final : Mixer::Output {
  std::vector<std::int16_t> self, others, mixed;
  void deliver(std::span<const std::int16_t> s, std::span<const std::int16_t> o,
               std::span<const std::int16_t> m) override {
    ASSERT_EQ(s.size(), o.size());
    ASSERT_EQ(s.size(), m.size());
    ASSERT_LE(s.size(), Mixer::kBlockSamples);
    self.insert(self.end(), s.begin(), s.end());
    others.insert(others.end(), o.begin(), o.end());
    mixed.insert(mixed.end(), m.begin(), m.end());
  }
};

// Distinct values per track and position: self counts up from 1, others
// down from -1, so a misaligned or repeated sample shows.
std::vector<std::int16_t> chunk(Track t, std::size_t from, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>((from + i) % 30000 + 1);
    out[i] = t == Track::Self ? v : static_cast<std::int16_t>(-v);
  }
  return out;
}

TEST(Mixer, SumsSampleWiseAndSaturates) {
  struct Case {
    std::int16_t a, b, sum;
  };
  for (const Case c : {Case{0, 0, 0}, Case{1000, -3000, -2000}, Case{32767, 1, 32767},
                       Case{20000, 20000, 32767}, Case{-32768, -1, -32768},
                       Case{-20000, -20000, -32768}, Case{32767, -32768, -1}}) {
    EXPECT_EQ(Mixer::mix(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(Mixer::mix(c.b, c.a), c.sum) << c.b << " + " << c.a;
  }
}

TEST(Mixer, LeadLimitInSamples) {
  using std::chrono::milliseconds;
  EXPECT_EQ(Mixer::samples_for(8000, milliseconds(50)), 400u);
  EXPECT_EQ(Mixer::samples_for(16000, milliseconds(50)), 800u);
  EXPECT_EQ(Mixer::samples_for(48000, milliseconds(50)), 2400u);
  EXPECT_EQ(Mixer::samples_for(1000000000, milliseconds(50)), 50000000u);
  EXPECT_EQ(Mixer::samples_for(48000, milliseconds(-5)), 0u);
}

// Chunks of different sizes in any interleaving within the lead limit come
// out position by position, each track unchanged, with their exact sum.
TEST(Mixer, AlignsChunksBySamplePosition) {
  struct Push {
    Track track;
    std::size_t n;
  };
  const std::vector<std::vector<Push>> schedules = {
      {{Track::Self, 10}, {Track::Others, 10}},
      {{Track::Self, 3}, {Track::Self, 4}, {Track::Others, 5}, {Track::Others, 9},
       {Track::Self, 7}},
      {{Track::Others, 99}, {Track::Self, 1}, {Track::Self, 98}, {Track::Self, 50},
       {Track::Others, 50}},
      // More than a block at once, and the ring wrapping around.
      {{Track::Self, 90}, {Track::Others, 60}, {Track::Self, 70}, {Track::Others, 100},
       {Track::Others, 3000}, {Track::Self, 2990}},
  };
  for (std::size_t s = 0; s < schedules.size(); ++s) {
    Collector out;
    Mixer mixer(4000, out);
    std::size_t pushed[2] = {0, 0};
    for (const Push& p : schedules[s]) {
      const std::size_t i = p.track == Track::Self ? 0 : 1;
      mixer.push(p.track, chunk(p.track, pushed[i], p.n));
      pushed[i] += p.n;
      // Everything both tracks delivered is out; the rest waits.
      const std::size_t both = std::min(pushed[0], pushed[1]);
      ASSERT_EQ(mixer.delivered(), both) << "schedule " << s;
      ASSERT_EQ(mixer.pending(), std::max(pushed[0], pushed[1]) - both);
    }
    const std::size_t n = out.self.size();
    EXPECT_EQ(out.self, chunk(Track::Self, 0, n)) << "schedule " << s;
    EXPECT_EQ(out.others, chunk(Track::Others, 0, n)) << "schedule " << s;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out.mixed[i], Mixer::mix(out.self[i], out.others[i])) << i;
    }
    EXPECT_EQ(mixer.padded(Track::Self) + mixer.padded(Track::Others), 0u);
  }
}

// A track that stops delivering is padded with silence once the other is a
// full lead ahead; when it comes back, its samples follow the padding.
TEST(Mixer, PadsAStalledTrackWithSilenceAndKeepsItsLateSamples) {
  Collector out;
  Mixer mixer(10, out);
  mixer.push(Track::Self, chunk(Track::Self, 0, 25));
  EXPECT_EQ(mixer.delivered(), 15u);  // held back: exactly the lead
  EXPECT_EQ(mixer.pending(), 10u);
  EXPECT_EQ(mixer.padded(Track::Others), 15u);
  EXPECT_EQ(out.self, chunk(Track::Self, 0, 15));
  EXPECT_EQ(out.others, std::vector<std::int16_t>(15, 0));
  EXPECT_EQ(out.mixed, out.self);

  mixer.push(Track::Others, chunk(Track::Others, 0, 12));
  EXPECT_EQ(mixer.delivered(), 25u);
  EXPECT_EQ(mixer.pending(), 2u);  // now others leads
  EXPECT_EQ(std::vector(out.self.begin() + 15, out.self.end()), chunk(Track::Self, 15, 10));
  EXPECT_EQ(std::vector(out.others.begin() + 15, out.others.end()),
            chunk(Track::Others, 0, 10));

  mixer.drain();
  EXPECT_EQ(mixer.delivered(), 27u);
  EXPECT_EQ(mixer.pending(), 0u);
  EXPECT_EQ(mixer.padded(Track::Self), 2u);
  EXPECT_EQ(std::vector(out.others.begin() + 25, out.others.end()), chunk(Track::Others, 10, 2));
  EXPECT_EQ(std::vector(out.self.begin() + 25, out.self.end()), std::vector<std::int16_t>(2, 0));
  // Nothing pushed was lost, and the tracks came out equally long.
  EXPECT_EQ(mixer.delivered(), 25 + mixer.padded(Track::Self));
  EXPECT_EQ(mixer.delivered(), 12 + mixer.padded(Track::Others));
}

// However the tracks run, the mixer holds at most its lead, and the output
// lags the leading track by at most that much.
TEST(Mixer, HoldsNoMoreThanItsLead) {
  for (std::size_t lead : {0u, 1u, 800u}) {
    Collector out;
    Mixer mixer(lead, out);
    std::size_t pushed[2] = {0, 0};
    for (int i = 0; i < 2000; ++i) {
      // Others delivers rarely and in bursts; self steadily.
      const Track t = i % 50 == 49 ? Track::Others : Track::Self;
      const std::size_t n = t == Track::Self ? 160 : 1500;
      mixer.push(t, chunk(t, pushed[t == Track::Self ? 0 : 1], n));
      pushed[t == Track::Self ? 0 : 1] += n;
      ASSERT_LE(mixer.pending(), lead);
      ASSERT_GE(mixer.delivered() + lead, std::max(pushed[0], pushed[1]));
    }
    mixer.drain();
    EXPECT_EQ(mixer.delivered(), pushed[0] + mixer.padded(Track::Self));
    EXPECT_EQ(mixer.delivered(), pushed[1] + mixer.padded(Track::Others));
    // Each track's own samples come out in order, with only silence between.
    std::vector<std::int16_t> self_audio;
    for (std::int16_t v : out.self) {
      if (v != 0) self_audio.push_back(v);
    }
    EXPECT_EQ(self_audio, chunk(Track::Self, 0, pushed[0])) << "lead " << lead;
  }
}

}  // namespace
}  // namespace quorvel::pulse
