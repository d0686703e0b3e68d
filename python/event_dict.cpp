#include "event_dict.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text_scan.h"
#include "base/utf8.h"

namespace quorvel::python {

namespace {

// The dict keys and the kind names. They never change, so one str object of
// each serves every dict: made when the module is imported, interned (so
// that the interpreter keeps them for good and counts no references on
// them), and never given back. Texts (apps, titles, messages, paths,
// speakers) are never shared: every dict gets new str objects for them.
enum class Name : std::uint8_t {
  Kind, Permission, Status, App, Pid, Title, MixedPath, OthersPath, SelfPath,
  CaptureKind, Capturing, Message, Speakers,
};
constexpr std::array<std::string_view, 13> kKeys = {
    "kind", "permission", "status", "app", "pid", "title", "mixed_path", "others_path",
    "self_path", "capture_kind", "capturing", "message", "speakers",
};

class NameCache {
 public:
  // Makes every name; needs the interpreter lock. Idempotent.
  int prepare() {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (make(keys_[i], kKeys[i]) < 0) return -1;
    }
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      if (make(kinds_[i], quorvel::name(static_cast<EventKind>(i))) < 0) return -1;
    }
    return 0;
  }

  // Borrowed references that stay valid for good, once prepare() succeeded.
  PyObject* key(Name name) const noexcept { return keys_[static_cast<std::size_t>(name)]; }
  PyObject* kind(EventKind kind) const noexcept { return kinds_[static_cast<std::size_t>(kind)]; }

 private:
  static int make(PyObject*& slot, std::string_view text) {
    if (slot != nullptr) return 0;
    PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (str == nullptr) return -1;
    PyUnicode_InternInPlace(&str);
    slot = str;  // kept on purpose: never given back
    return 0;
  }

  std::array<PyObject*, kKeys.size()> keys_{};
  std::array<PyObject*, kEventKindCount> kinds_{};
};

// Filled under the interpreter lock at import, read-only afterwards. Never
// destroyed: its objects are never released.
NameCache g_names;

}  // namespace

namespace detail {
PyObject* g_kind_key = nullptr;
PyObject* g_granted_name = nullptr;
}  // namespace detail

namespace {

// Releases a reference on the normal path of the conversion, where this
// thread holds the interpreter lock for certain, sparing the check that
// OwnedRef's destructor makes for unwinding (which still goes through it).
void release_held(OwnedRef& ref) noexcept { Py_XDECREF(ref.release()); }

// A new str with the characters of the UTF-8 text. ASCII, the common case,
// goes straight into a new compact ASCII str, checked while it is copied:
// what the decoder would make too, without its scan and its second copy. A
// text that turns out not to be ASCII goes to the decoder after all (the
// unfinished str is dropped unseen), and so do texts of fewer than two
// characters, for which the decoder hands out its shared empty and
// one-character strings as before.
OwnedRef text(std::string_view utf8) {
  const auto size = static_cast<Py_ssize_t>(utf8.size());
  if (size >= 2) {
    OwnedRef str = OwnedRef::steal(PyUnicode_New(size, 127));
    if (!str) return str;
    Scan scan;
    copy_scanning(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str.get())), utf8.data(),
                  utf8.size(), scan);
    if (scan.ascii()) return str;
    release_held(str);
  }
  return OwnedRef::steal(PyUnicode_FromStringAndSize(utf8.data(), size));
}

// A path's text when its bytes are UTF-8, else "": handlers never see a
// replacement character or an escape, and no path makes the conversion fail.
OwnedRef path_text(const Path& path) { return text(path_utf8(path).value_or(std::string_view(""))); }

OwnedRef text_list(const std::vector<std::string>& items) {
  OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    OwnedRef item = text(items[i]);
    if (!item) return OwnedRef();
    // PyList_SET_ITEM takes over the reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Builds the dict one key at a time. The first failure stops the building:
// nothing is created after it, and the partly filled dict is released, so the
// caller checks once at the end.
class DictBuilder {
 public:
  DictBuilder() : dict_(OwnedRef::steal(PyDict_New())) {}

  // `make_value` runs only while nothing has failed.
  template <typename MakeValue>
  DictBuilder& add(Name name, MakeValue make_value) {
    if (!dict_) return *this;
    OwnedRef value = make_value();
    if (!value || PyDict_SetItem(dict_.get(), g_names.key(name), value.get()) < 0) return fail();
    release_held(value);  // the dict holds its own reference now
    return *this;
  }

  // A value that lives for good (a cached name): the dict takes its own
  // reference, and nothing is released here.
  DictBuilder& add_kept(Name name, PyObject* value) {
    if (dict_ && PyDict_SetItem(dict_.get(), g_names.key(name), value) < 0) return fail();
    return *this;
  }

  OwnedRef finish() { return std::move(dict_); }

 private:
  DictBuilder& fail() {
    dict_.reset();
    return *this;
  }

  OwnedRef dict_;
};

OwnedRef number(unsigned long value) { return OwnedRef::steal(PyLong_FromUnsignedLong(value)); }
OwnedRef boolean(bool value) { return OwnedRef::steal(PyBool_FromLong(value ? 1 : 0)); }

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

OwnedRef payload_dict(const Event& event) {
  DictBuilder dict;
  dict.add_kept(Name::Kind, g_names.kind(event.kind()));
  const auto app = [&dict](const std::string& app) -> DictBuilder& {
    return dict.add(Name::App, [&] { return text(app); });
  };
  std::visit(
      Overloaded{
          [&](const payload::PermissionStatus& p) {
            dict.add(Name::Permission, [&] { return text(name(p.permission)); })
                .add(Name::Status, [&] { return text(name(p.status)); });
          },
          [](const payload::PermissionsGranted&) {},
          [&](const payload::MeetingDetected& p) {
            app(p.app).add(Name::Pid, [&] { return number(p.pid); });
          },
          [&](const payload::MeetingUpdated& p) {
            app(p.app).add(Name::Title, [&] { return text(p.title); });
          },
          [&](const payload::MeetingEnded& p) { app(p.app); },
          [&](const payload::RecordingStarted& p) { app(p.app); },
          [&](const payload::RecordingEnded& p) { app(p.app); },
          [&](const payload::RecordingReady& p) {
            app(p.app)
                .add(Name::MixedPath, [&] { return path_text(p.mixed_path); })
                .add(Name::OthersPath, [&] { return path_text(p.others_path); })
                .add(Name::SelfPath, [&] { return path_text(p.self_path); });
          },
          [&](const payload::CaptureStatus& p) {
            dict.add(Name::CaptureKind, [&] { return text(name(p.capture_kind)); })
                .add(Name::Capturing, [&] { return boolean(p.capturing); });
          },
          [&](const payload::Error& p) { dict.add(Name::Message, [&] { return text(p.message); }); },
          [&](const payload::SpeakerChanged& p) {
            app(p.app).add(Name::Speakers, [&] { return text_list(p.speakers); });
          },
      },
      event.payload());
  return dict.finish();
}

int prepare_event_names() {
  if (g_names.prepare() < 0) return -1;
  detail::g_kind_key = g_names.key(Name::Kind);
  detail::g_granted_name = g_names.kind(EventKind::PermissionsGranted);
  return 0;
}

}  // namespace quorvel::python
