// The accessibility source's rules as pure logic, built with or without the
// source itself (the title rules also apply to X11 window names).
#include <algorithm>

#include "monitor/atspi/people.h"

namespace quorvel::atspi {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool contains_ignoring_case(std::string_view text, std::string_view word) noexcept {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equal_ignoring_ascii_case(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view trimmed(std::string_view text) noexcept {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool names_captions(std::string_view name) noexcept {
  for (std::string_view word : kCaptionsWords) {
    if (contains_ignoring_case(name, word)) return true;
  }
  return false;
}

std::optional<std::string> frame_title(std::string_view frame) {
  for (std::string_view not_title : kNotTitleFrames) {
    if (frame.find(not_title) != std::string_view::npos) return std::nullopt;
  }
  std::string name(frame);
  for (std::string_view state : kTabStates) {
    for (std::string_view dash : {" - ", " \xE2\x80\x93 ", " \xE2\x80\x94 "}) {
      const std::string mark = std::string(dash) + std::string(state);
      for (std::size_t at = name.find(mark); at != std::string::npos; at = name.find(mark)) {
        const std::size_t end = at + mark.size();
        // Only a whole state: the name goes on with another " - " or ends.
        if (end != name.size() && name[end] != ' ') break;
        name.erase(at, mark.size());
      }
    }
  }
  return std::string(trimmed(name));
}

// ---------------------------------------------------------------------------
// SpeakerList

bool SpeakerList::update(const std::vector<Caption>& captions, Clock::time_point now) {
  std::vector<std::pair<std::string, Said>> blocks;
  blocks.reserve(captions.size());
  for (const Caption& caption : captions) {
    auto old = std::find_if(blocks_.begin(), blocks_.end(),
                            [&](const auto& block) { return block.first == caption.block; });
    // At the first read only the last block may still be growing: the
    // ones above it were said before.
    const bool fresh = primed_ || &caption == &captions.back();
    const bool grew = old == blocks_.end() ? fresh && !caption.text.empty()
                                           : old->second.text != caption.text ||
                                                 old->second.speaker != caption.speaker;
    if (grew && !caption.speaker.empty()) {
      std::erase_if(spoke_, [&](const Spoke& spoke) { return spoke.speaker == caption.speaker; });
      spoke_.push_back(Spoke{caption.speaker, now, ++sequence_});
    }
    blocks.emplace_back(caption.block, Said{caption.text, caption.speaker});
  }
  blocks_ = std::move(blocks);
  primed_ = true;
  return rebuild(now);
}

bool SpeakerList::expire(Clock::time_point now) { return rebuild(now); }

bool SpeakerList::rebuild(Clock::time_point now) {
  std::erase_if(spoke_, [&](const Spoke& spoke) { return now - spoke.at > kSpeaking; });
  std::sort(spoke_.begin(), spoke_.end(), [](const Spoke& a, const Spoke& b) {
    return a.at != b.at ? a.at > b.at : a.order > b.order;
  });
  std::vector<std::string> current;
  current.reserve(spoke_.size());
  for (const Spoke& spoke : spoke_) current.push_back(spoke.speaker);
  if (current == current_) return false;
  current_ = std::move(current);
  return true;
}

}  // namespace quorvel::atspi
