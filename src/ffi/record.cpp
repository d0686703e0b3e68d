#include "ffi/record.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recorder/utf8.h"

namespace quorvel::ffi {

// The handler carries the host's two pointers and nothing else.
static_assert(sizeof(CHandler) == sizeof(EventHandler) + sizeof(quorvel_callback_t) +
                                      sizeof(void*));

namespace {

bool has_nul(std::string_view text) noexcept {
  return text.find('\0') != std::string_view::npos;
}

// The strings of one record: one buffer per filled text field, all freed
// together when the delivery ends. RecordingReady fills the most, four.
class RecordStrings {
 public:
  RecordStrings() = default;
  RecordStrings(const RecordStrings&) = delete;
  RecordStrings& operator=(const RecordStrings&) = delete;

  // A text holding a NUL could not be told apart from a shorter one in C, so
  // it is delivered as "" rather than cut.
  const char* text(std::string_view text) {
    if (has_nul(text)) text = {};
    char* out = allocate(text.size());
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out;
  }

  const char* path(const Path& path) { return text(path_utf8(path).value_or(std::string_view{})); }

  // Written straight into the field's buffer; the result equals joining the
  // names with TAB and then applying the NUL rule to the whole.
  const char* joined(const std::vector<std::string>& names) {
    std::size_t length = 0;
    for (const std::string& name : names) {
      if (has_nul(name)) return text({});
      length += name.size();
    }
    if (!names.empty()) length += names.size() - 1;
    char* const out = allocate(length);
    char* p = out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) *p++ = '\t';
      std::memcpy(p, names[i].data(), names[i].size());
      p += names[i].size();
    }
    return out;
  }

 private:
  // `length` bytes of text plus the terminating NUL, already written.
  char* allocate(std::size_t length) {
    auto buffer = std::make_unique_for_overwrite<char[]>(length + 1);
    buffer[length] = '\0';
    return (buffers_.at(used_++) = std::move(buffer)).get();
  }

  std::array<std::unique_ptr<char[]>, 4> buffers_;
  std::size_t used_ = 0;
};

// Fills the fields of one kind; everything else stays null or 0.
struct Fill {
  quorvel_event_t& r;
  RecordStrings& s;

  void operator()(const payload::PermissionStatus& p) const {
    r.permission = number(p.permission);
    r.status = number(p.status);
  }
  void operator()(const payload::PermissionsGranted&) const {}
  void operator()(const payload::MeetingDetected& p) const { r.app = s.text(p.app); }
  void operator()(const payload::MeetingUpdated& p) const {
    r.app = s.text(p.app);
    r.title = s.text(p.title);
  }
  void operator()(const payload::MeetingEnded& p) const { r.app = s.text(p.app); }
  void operator()(const payload::RecordingStarted& p) const { r.app = s.text(p.app); }
  void operator()(const payload::RecordingEnded& p) const { r.app = s.text(p.app); }
  void operator()(const payload::RecordingReady& p) const {
    r.app = s.text(p.app);
    r.mixed_path = s.path(p.mixed_path);
    r.others_path = s.path(p.others_path);
    r.self_path = s.path(p.self_path);
  }
  void operator()(const payload::CaptureStatus& p) const {
    r.capture_kind = number(p.capture_kind);
    r.capturing = p.capturing ? 1 : 0;
  }
  void operator()(const payload::Error& p) const { r.message = s.text(p.message); }
  void operator()(const payload::SpeakerChanged& p) const {
    r.app = s.text(p.app);
    r.speakers = s.joined(p.speakers);
  }
};

}  // namespace

void deliver(const Event& event, quorvel_callback_t callback, void* user_data) noexcept {
  // Declared first so that the strings outlive the callback call.
  RecordStrings strings;
  quorvel_event_t record;
  // Zeroes the padding after `kind` too, so hosts never see stale stack bytes.
  std::memset(&record, 0, sizeof record);
  record.kind = number(event.kind());
  std::visit(Fill{record, strings}, event.payload());
  callback(&record, user_data);
}

}  // namespace quorvel::ffi
