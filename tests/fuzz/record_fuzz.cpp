// Fuzzing of the C event record: random events of every kind (invalid and
// overlong UTF-8, surrogates, NULs, long and empty speaker lists) go through
// the conversion the C handler uses, and every field of the record is checked
// against the rules a C host relies on, computed here independently.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ffi/record.h"
#include "fuzz_events.h"

namespace {

using namespace quorvel;
using fuzz::fuzz_event;
using fuzz::valid_utf8;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "record rule broken: %s\n", what);
  std::abort();
}

// What a plain text field must read as.
std::string text_rule(const std::string& s) {
  // A text holding a NUL must read as empty, not as the part before it: "a", NUL, "b" gives "" and
  // not "a". Invalid UTF-8 is left as it is here.
  return s.find('\0') == std::string::npos ? s : std::string();
}
std::string path_rule(const Path& p) { return valid_utf8(p.native()) ? text_rule(p.native()) : ""; }

struct Fields {
  std::string app, title, mixed, others, self, message, speakers;
  // These tell a field that must be null from one that must be an empty string; the strings above
  // are empty in both cases.
  bool has_app = false, has_title = false, has_paths = false, has_message = false,
       has_speakers = false;
  // Kinds that do not carry these numbers keep the zeros, and check() compares them for every
  // event.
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
            // The tab goes before each name but the first: "a" and "b" give "a", tab, "b". An
            // empty list gives "" with has_speakers set, so the record must hold an empty string
            // and not null.
            if (i) joined += '\t';
            joined += p.speakers[i];
          }
          // The rule is applied after joining, so a NUL in one name empties the whole field.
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
  // The null test must come first, since comparing a std::string with a null pointer is undefined.
  // The comparison reads got up to its first NUL, which is enough because want holds none.
  if (got == nullptr || want != got) fail(field);
}

struct Probe {
  const Event* event;
  Fields want;
  int calls = 0;
};

void check(const quorvel_event_t* r, void* user_data) {
  auto* probe = static_cast<Probe*>(user_data);
  // Counted before the checks; the fuzz target reads the count afterwards to catch a missing or
  // repeated call.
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
  // The probe lives in this stack frame and its count is read as soon as deliver() returns, so the
  // callback has to run inside that call.
  Probe probe{&event, expected_fields(event)};
  ffi::deliver(event, &check, &probe);
  if (probe.calls != 1) fail("callback not called exactly once");
  return 0;
}
