#include "recording/mixer.h"

#include <algorithm>
#include <cmath>

namespace quorvel::recording {

namespace {

constexpr std::size_t index(Track t) noexcept { return t == Track::Microphone ? 0 : 1; }

std::int16_t clamp16(std::int32_t v) noexcept {
  return static_cast<std::int16_t>(std::clamp(v, std::int32_t{-32768}, std::int32_t{32767}));
}

// How much of each new placement error enters the smoothed one: enough
// smoothing that the jitter of single estimates does not slip samples, fast
// enough that a few seconds of drift are seen within a second.
constexpr double kSmoothing = 0.1;

}  // namespace

std::size_t Mixer::samples_for(std::uint32_t sample_rate, std::chrono::milliseconds duration) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(duration.count(), 0));
  return std::max<std::size_t>(static_cast<std::size_t>(std::uint64_t{sample_rate} * ms / 1000), 1);
}

Mixer::Mixer(std::uint32_t sample_rate, Output& output)
    : output_(output),
      capacity_(samples_for(sample_rate, kMaxHold + kSlack) + 2),
      min_hold_(samples_for(sample_rate, kMinHold)),
      max_hold_(samples_for(sample_rate, kMaxHold)),
      // Below a few hundred hertz a millisecond is less than a sample: the
      // limits stay whole samples.
      tolerance_(std::max(static_cast<double>(samples_for(sample_rate, kDriftTolerance)), 2.0)),
      jump_(std::max(static_cast<double>(samples_for(sample_rate, kJump)), 4.0)),
      hold_(min_hold_) {
  for (auto& ring : rings_) ring = std::make_unique<std::int32_t[]>(capacity_);
}

Mixer::InputId Mixer::add_input(Track track) {
  const InputId id = next_id_++;
  inputs_[id].track = track;
  return id;
}

Mixer::InputId Mixer::replace_input(InputId old, Track track) {
  auto it = inputs_.find(old);
  if (it == inputs_.end()) return add_input(track);
  const Input before = it->second;
  inputs_.erase(it);
  const InputId id = add_input(track);
  // A capture waiting to be placed afresh (reanchor()) keeps the floor of
  // what it delivered before; its replacement must not lay over that either.
  inputs_[id].floor = before.anchored ? std::max(before.floor, before.next) : before.floor;
  return id;
}

void Mixer::remove_input(InputId input) { inputs_.erase(input); }

void Mixer::reanchor(InputId input) {
  if (auto it = inputs_.find(input); it != inputs_.end()) {
    Input& in = it->second;
    if (in.anchored) in.floor = std::max(in.floor, in.next);
    in.anchored = false;
  }
}

double Mixer::error(InputId input) const {
  auto it = inputs_.find(input);
  return it == inputs_.end() ? 0.0 : it->second.error;
}

std::int16_t Mixer::mix(std::int32_t microphone, std::int32_t playback) noexcept {
  return clamp16((microphone + playback) / 2);
}

void Mixer::anchor(Input& in, Position estimate, bool timed) {
  in.anchored = true;
  in.timed = timed;
  in.next = estimate;
  in.error = 0;
  in.owed = 0;
  in.since_slip = 0;
}

void Mixer::place(Input& in, Position estimate, bool timed) {
  // The hold covers the oldest data seen, with a quarter to spare.
  const Position age = last_now_ - estimate;
  if (age > 0) {
    const auto wanted = static_cast<std::size_t>(age + age / 4) + min_hold_ / 2;
    hold_ = std::clamp(std::max(hold_, wanted), min_hold_, max_hold_);
  }
  if (!in.anchored) {
    anchor(in, estimate, timed);
    return;
  }
  if (!timed) return;  // counting alone until the timing is known
  const double error = static_cast<double>(estimate - in.next);
  if (!in.timed) {
    // The first timed estimate: the untimed anchor was off by the source's
    // latency or so; moved once rather than slipped towards.
    in.floor = std::max(in.floor, in.next);
    anchor(in, std::abs(error) > tolerance_ ? estimate : in.next, true);
    return;
  }
  if (std::abs(error) > jump_) {
    ++jumps_;
    in.floor = std::max(in.floor, in.next);
    anchor(in, estimate, true);
    return;
  }
  in.error += (error - in.error) * kSmoothing;
  // Slipping starts past the tolerance and goes on to half of it, so that
  // an error hovering at the limit does not start and stop it.
  const double limit = in.owed != 0 ? tolerance_ / 2 : tolerance_;
  in.owed = std::abs(in.error) > limit ? std::llround(in.error) : 0;
}

void Mixer::put(Track track, Position at, std::int16_t sample) {
  if (at < written_) {
    ++late_;
    return;
  }
  // Far ahead of what is written (an estimate from the future): the ring
  // makes room by writing out the oldest positions.
  const auto capacity = static_cast<Position>(capacity_);
  if (at >= written_ + capacity) write_until(at - capacity + 1);
  rings_[index(track)][static_cast<std::size_t>(at % capacity)] += sample;
}

void Mixer::push(InputId input, Position estimate, std::span<const std::int16_t> samples,
                 bool timed) {
  auto it = inputs_.find(input);
  if (it == inputs_.end() || samples.empty()) return;
  Input& in = it->second;
  place(in, estimate, timed);
  for (const std::int16_t sample : samples) {
    if (in.next < in.floor) {  // delivered already, by this capture or the one it replaced
      ++in.next;
      continue;
    }
    if (in.owed != 0 && ++in.since_slip >= kSlipSpacing) {
      in.since_slip = 0;
      ++slipped_;
      if (in.owed < 0) {  // ahead: this sample is left out
        ++in.owed;
        in.error += 1;
        continue;
      }
      put(in.track, in.next++, sample);  // behind: this sample twice
      --in.owed;
      in.error -= 1;
    }
    put(in.track, in.next++, sample);
  }
}

void Mixer::gap(InputId input, Position estimate, std::size_t samples, bool timed) {
  auto it = inputs_.find(input);
  if (it == inputs_.end() || samples == 0) return;
  place(it->second, estimate, timed);
  it->second.next += static_cast<Position>(samples);
}

void Mixer::advance(Position now) {
  last_now_ = now;
  write_until(now - static_cast<Position>(hold_));
  flush();
}

void Mixer::finish(Position end) {
  write_until(end);
  flush();
}

bool Mixer::covers(Position end) const noexcept {
  for (const auto& [id, in] : inputs_)
    if (in.anchored && in.next < end) return false;
  return true;
}

void Mixer::write_until(Position end) {
  auto& microphone = rings_[0];
  auto& playback = rings_[1];
  while (written_ < end) {
    const auto i = static_cast<std::size_t>(written_ % static_cast<Position>(capacity_));
    const std::int32_t m = microphone[i];
    const std::int32_t p = playback[i];
    microphone[i] = playback[i] = 0;
    block_microphone_[block_len_] = clamp16(m);
    block_playback_[block_len_] = clamp16(p);
    block_mixed_[block_len_] = mix(m, p);
    ++written_;
    if (++block_len_ == kBlockSamples) flush();
  }
}

void Mixer::flush() {
  if (block_len_ == 0) return;
  const std::size_t n = block_len_;
  block_len_ = 0;
  output_.deliver(std::span(block_microphone_.data(), n), std::span(block_playback_.data(), n),
                  std::span(block_mixed_.data(), n));
}

}  // namespace quorvel::recording
