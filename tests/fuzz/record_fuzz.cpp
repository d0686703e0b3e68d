// Fuzzing of the C event record: random events of every kind (invalid and
// overlong UTF-8, surrogates, NULs, long and empty speaker lists) go through
// the conversion the C handler uses, and every field of the record is checked
// against the rules a C host relies on, computed here independently.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ffi/record.h"

namespace {

using namespace quorvel;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "record rule broken: %s\n", what);
  std::abort();
}

bool valid_utf8(const std::string& s) {
  // Independent of the library's checker: decode code point by code point.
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

// What a plain text field must read as.
std::string text_rule(const std::string& s) {
  return s.find('\0') == std::string::npos ? s : std::string();
}
std::string path_rule(const Path& p) { return valid_utf8(p.native()) ? text_rule(p.native()) : ""; }

// Strings with a bias towards the interesting bytes.
std::string fuzz_text(FuzzedDataProvider& in) {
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

Event fuzz_event(FuzzedDataProvider& in) {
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

struct Fields {
  std::string app, title, mixed, others, self, message, speakers;
  bool has_app = false, has_title = false, has_paths = false, has_message = false,
       has_speakers = false;
  int permission = 0, status = 0, capture_kind = 0, capturing = 0;
};

Fields expected_fields(const Event& e) {
  Fields f;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (requires { p.app; }) {
          f.has_app = true;
          f.app = text_rule(p.app);
        }
        if constexpr (std::is_same_v<P, payload::PermissionStatus>) {
          f.permission = number(p.permission);
          f.status = number(p.status);
        } else if constexpr (std::is_same_v<P, payload::MeetingUpdated>) {
          f.has_title = true;
          f.title = text_rule(p.title);
        } else if constexpr (std::is_same_v<P, payload::RecordingReady>) {
          f.has_paths = true;
          f.mixed = path_rule(p.mixed_path);
          f.others = path_rule(p.others_path);
          f.self = path_rule(p.self_path);
        } else if constexpr (std::is_same_v<P, payload::CaptureStatus>) {
          f.capture_kind = number(p.capture_kind);
          f.capturing = p.capturing ? 1 : 0;
        } else if constexpr (std::is_same_v<P, payload::Error>) {
          f.has_message = true;
          f.message = text_rule(p.message);
        } else if constexpr (std::is_same_v<P, payload::SpeakerChanged>) {
          f.has_speakers = true;
          std::string joined;
          for (std::size_t i = 0; i < p.speakers.size(); ++i) {
            if (i) joined += '\t';
            joined += p.speakers[i];
          }
          f.speakers = text_rule(joined);
        }
      },
      e.payload());
  return f;
}

void expect_field(const char* field, bool filled, const std::string& want, const char* got) {
  if (!filled) {
    if (got != nullptr) fail(field);
    return;
  }
  if (got == nullptr || want != got) fail(field);
}

struct Probe {
  const Event* event;
  Fields want;
  int calls = 0;
};

void check(const quorvel_event_t* r, void* user_data) {
  auto* probe = static_cast<Probe*>(user_data);
  ++probe->calls;
  const Fields& f = probe->want;
  if (r->kind != number(probe->event->kind())) fail("kind");
  expect_field("app", f.has_app, f.app, r->app);
  expect_field("title", f.has_title, f.title, r->title);
  expect_field("mixed_path", f.has_paths, f.mixed, r->mixed_path);
  expect_field("others_path", f.has_paths, f.others, r->others_path);
  expect_field("self_path", f.has_paths, f.self, r->self_path);
  expect_field("message", f.has_message, f.message, r->message);
  expect_field("speakers", f.has_speakers, f.speakers, r->speakers);
  if (r->permission != f.permission || r->status != f.status) fail("permission/status");
  if (r->capture_kind != f.capture_kind || r->capturing != f.capturing) fail("capture");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Event event = fuzz_event(in);
  Probe probe{&event, expected_fields(event)};
  ffi::deliver(event, &check, &probe);
  if (probe.calls != 1) fail("callback not called exactly once");
  return 0;
}
