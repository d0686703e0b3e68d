#include "ffi/record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text_scan.h"
#include "base/utf8.h"

namespace quorvel::ffi {

// The handler carries the host's two pointers and nothing else.
static_assert(sizeof(CHandler) == sizeof(EventHandler) + sizeof(quorvel_callback_t) +
                                      sizeof(void*));

namespace {

// The text fields of one record share one buffer, allocated once the kind's
// texts are known and freed when the delivery ends: each field is a
// NUL-terminated string of its own within it.
class RecordStrings {
 public:
  RecordStrings() = default;
  RecordStrings(const RecordStrings&) = delete;
  RecordStrings& operator=(const RecordStrings&) = delete;

  // Room for the texts of `sizes` (each with its NUL). Allocation failure
  // ends the process (the delivery is noexcept).
  template <typename... Sizes>
  void reserve(Sizes... sizes) {
    buffer_.reset(static_cast<char*>(std::malloc((... + (sizes + 1)))));
    if (!buffer_) throw std::bad_alloc();
    next_ = buffer_.get();
  }

  // A text holding a NUL could not be told apart from a shorter one in C, so
  // it is delivered as "" rather than cut.
  const char* text(std::string_view text) noexcept {
    char* const out = next_;
    Scan scan;
    copy_scanning(out, text.data(), text.size(), scan);
    return finish(out, text.size(), !scan.has_nul());
  }

  // A path's text when its bytes are UTF-8 (the test runs only when a byte
  // is not ASCII), else "", and then the rule of texts.
  const char* path(const Path& path) noexcept {
    const std::string& bytes = path.native();
    char* const out = next_;
    Scan scan;
    copy_scanning(out, bytes.data(), bytes.size(), scan);
    return finish(out, bytes.size(),
                  !scan.has_nul() && (scan.ascii() || is_valid_utf8(bytes)));
  }

  // The names joined by TAB, written straight into the buffer; a NUL in any
  // name empties the whole field, as the rule of texts says for the joined
  // text.
  const char* joined(const std::vector<std::string>& names) noexcept {
    char* const out = next_;
    char* p = out;
    Scan scan;
    const std::string* name = names.data();
    const std::string* const end = name + names.size();
    if (name != end) {
      for (;;) {
        const std::size_t n = name->size();
        copy_scanning(p, name->data(), n, scan);
        p += n;
        if (++name == end) break;
        *p++ = '\t';
      }
    }
    return finish(out, static_cast<std::size_t>(p - out), !scan.has_nul());
  }

  static std::size_t joined_size(const std::vector<std::string>& names) noexcept {
    std::size_t size = names.empty() ? 0 : names.size() - 1;
    for (const std::string& name : names) size += name.size();
    return size;
  }

 private:
  // Ends the field of `length` bytes written at `out` (or empties it, if it
  // is not to be kept) and moves past the room reserved for it.
  const char* finish(char* out, std::size_t length, bool keep) noexcept {
    out[keep ? length : 0] = '\0';
    next_ = out + length + 1;
    return out;
  }

  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, Free> buffer_;
  char* next_ = nullptr;
};

// Fills the fields of one kind; everything else stays null or 0. The room
// for the kind's texts is reserved first, in one piece.
struct Fill {
  quorvel_event_t& r;
  RecordStrings& s;

  void operator()(const payload::PermissionStatus& p) const {
    r.permission = number(p.permission);
    r.status = number(p.status);
  }
  void operator()(const payload::PermissionsGranted&) const {}
  void operator()(const payload::MeetingDetected& p) const { app_only(p.app); }
  void operator()(const payload::MeetingUpdated& p) const {
    s.reserve(p.app.size(), p.title.size());
    r.app = s.text(p.app);
    r.title = s.text(p.title);
  }
  void operator()(const payload::MeetingEnded& p) const { app_only(p.app); }
  void operator()(const payload::RecordingStarted& p) const { app_only(p.app); }
  void operator()(const payload::RecordingEnded& p) const { app_only(p.app); }
  void operator()(const payload::RecordingReady& p) const {
    s.reserve(p.app.size(), p.mixed_path.native().size(), p.others_path.native().size(),
              p.self_path.native().size());
    r.app = s.text(p.app);
    r.mixed_path = s.path(p.mixed_path);
    r.others_path = s.path(p.others_path);
    r.self_path = s.path(p.self_path);
  }
  void operator()(const payload::CaptureStatus& p) const {
    r.capture_kind = number(p.capture_kind);
    r.capturing = p.capturing ? 1 : 0;
  }
  void operator()(const payload::Error& p) const {
    s.reserve(p.message.size());
    r.message = s.text(p.message);
  }
  void operator()(const payload::SpeakerChanged& p) const {
    s.reserve(p.app.size(), RecordStrings::joined_size(p.speakers));
    r.app = s.text(p.app);
    r.speakers = s.joined(p.speakers);
  }

 private:
  void app_only(const std::string& app) const {
    s.reserve(app.size());
    r.app = s.text(app);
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
