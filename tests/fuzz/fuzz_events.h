// Random events for the conversion fuzzers: every kind, with texts biased
// towards the bytes that break conversions (invalid and overlong UTF-8,
// surrogates, code points above U+10FFFF, NULs, TABs) and speaker lists from
// empty to long. Both conversion targets read their inputs through this one
// generator, so a seed of one corpus means the same event to the other.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/event.h"

namespace quorvel::fuzz {

// Strict UTF-8 validity, decoded code point by code point; independent of
// the library's own checker, which is what it is compared with.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { n = 1; cp = c; }
    else if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return false;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

inline std::string fuzz_text(FuzzedDataProvider& in) {
  // Overlong NUL, a surrogate, above U+10FFFF, em dash, TAB, NUL (index 5,
  // pushed as a byte), a stray byte, a four-byte form, a two-byte form.
  static const char* const kPieces[] = {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                        "\xE2\x80\x94", "\t", "",
                                        "\xFF", "\xF0\x9F\x8E\xA4", "caf\xC3\xA9"};
  std::string s;
  const int parts = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < parts; ++i) {
    if (in.ConsumeBool()) {
      const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, 8);
      if (pick == 5) s.push_back('\0');
      else s += kPieces[pick];
    } else {
      s += in.ConsumeRandomLengthString(24);
    }
  }
  return s;
}

inline Event fuzz_event(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, kEventKindCount - 1)) {
    case 0:
      return Event(payload::PermissionStatus{
          static_cast<Permission>(in.ConsumeIntegralInRange(0, 2)),
          static_cast<PermissionState>(in.ConsumeIntegralInRange(0, 2))});
    case 1: return Event(payload::PermissionsGranted{});
    case 2: return Event(payload::MeetingDetected{fuzz_text(in), in.ConsumeIntegral<std::uint32_t>()});
    case 3: return Event(payload::MeetingUpdated{fuzz_text(in), fuzz_text(in)});
    case 4: return Event(payload::MeetingEnded{fuzz_text(in)});
    case 5: return Event(payload::RecordingStarted{fuzz_text(in)});
    case 6: return Event(payload::RecordingEnded{fuzz_text(in)});
    case 7:
      return Event(payload::RecordingReady{fuzz_text(in), Path(fuzz_text(in)), Path(fuzz_text(in)),
                                           Path(fuzz_text(in))});
    case 8:
      return Event(payload::CaptureStatus{static_cast<CaptureKind>(in.ConsumeIntegralInRange(0, 1)),
                                          in.ConsumeBool()});
    case 9: return Event(payload::Error{fuzz_text(in)});
    default: {
      payload::SpeakerChanged p{fuzz_text(in), {}};
      const int n = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 3) : in.ConsumeIntegralInRange(0, 300);
      for (int i = 0; i < n; ++i) p.speakers.push_back(fuzz_text(in));
      return Event(std::move(p));
    }
  }
}

}  // namespace quorvel::fuzz
