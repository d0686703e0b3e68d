#include "monitor/pulse/mixer.h"

#include <algorithm>
#include <cstring>

namespace quorvel::pulse {

namespace {
Mixer::Track other(Mixer::Track t) noexcept {
  return t == Mixer::Track::Self ? Mixer::Track::Others : Mixer::Track::Self;
}
}  // namespace

std::size_t Mixer::samples_for(std::uint32_t sample_rate, std::chrono::milliseconds lead) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(lead.count(), 0));
  return static_cast<std::size_t>(std::uint64_t{sample_rate} * ms / 1000);
}

Mixer::Mixer(std::size_t max_lead, Output& output)
    : output_(output),
      capacity_(max_lead),
      ring_(std::make_unique<std::int16_t[]>(std::max<std::size_t>(max_lead, 1))) {}

std::int16_t Mixer::mix(std::int16_t a, std::int16_t b) noexcept {
  const int sum = int{a} + int{b};
  return static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
}

void Mixer::emit(Track leader, const std::int16_t* lead, const std::int16_t* lag, std::size_t n) {
  const std::int16_t* self = leader == Track::Self ? lead : lag;
  const std::int16_t* others = leader == Track::Self ? lag : lead;
  while (n > 0) {
    const std::size_t take = std::min(n, kBlockSamples - block_len_);
    for (std::size_t i = 0; i < take; ++i) {
      const std::int16_t s = self != nullptr ? self[i] : 0;
      const std::int16_t o = others != nullptr ? others[i] : 0;
      block_self_[block_len_ + i] = s;
      block_others_[block_len_ + i] = o;
      block_mixed_[block_len_ + i] = mix(s, o);
    }
    block_len_ += take;
    if (self != nullptr) self += take;
    if (others != nullptr) others += take;
    n -= take;
    if (block_len_ == kBlockSamples) flush();
  }
}

void Mixer::pad_pending(std::size_t n) {
  padded_[index(other(leader_))] += n;
  match_pending(nullptr, n);
}

void Mixer::match_pending(const std::int16_t* lag, std::size_t n) {
  while (n > 0) {
    const std::size_t piece = std::min(n, capacity_ - head_);  // up to the ring's end
    emit(leader_, ring_.get() + head_, lag, piece);
    if (lag != nullptr) lag += piece;
    head_ = (head_ + piece) % capacity_;
    count_ -= piece;
    n -= piece;
  }
}

void Mixer::append_pending(std::span<const std::int16_t> samples) {
  if (capacity_ == 0) {  // no lead allowed: the other track is silent now
    padded_[index(other(leader_))] += samples.size();
    emit(leader_, samples.data(), nullptr, samples.size());
    return;
  }
  while (!samples.empty()) {
    if (count_ == capacity_) pad_pending(std::min(count_, samples.size()));
    const std::size_t n = std::min(capacity_ - count_, samples.size());
    const std::size_t tail = (head_ + count_) % capacity_;
    const std::size_t first = std::min(n, capacity_ - tail);
    std::memcpy(ring_.get() + tail, samples.data(), first * sizeof(std::int16_t));
    std::memcpy(ring_.get(), samples.data() + first, (n - first) * sizeof(std::int16_t));
    count_ += n;
    samples = samples.subspan(n);
  }
}

void Mixer::push(Track track, std::span<const std::int16_t> samples) {
  if (count_ > 0 && track != leader_) {
    const std::size_t n = std::min(count_, samples.size());
    match_pending(samples.data(), n);
    samples = samples.subspan(n);
  }
  if (!samples.empty()) {
    leader_ = track;  // count_ is 0 here unless track already led
    append_pending(samples);
  }
  flush();
}

void Mixer::drain() {
  pad_pending(count_);
  flush();
}

void Mixer::flush() {
  if (block_len_ == 0) return;
  const std::size_t n = block_len_;
  block_len_ = 0;
  delivered_ += n;
  output_.deliver(std::span(block_self_.data(), n), std::span(block_others_.data(), n),
                  std::span(block_mixed_.data(), n));
}

}  // namespace quorvel::pulse
