#include "event_dict.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recorder/utf8.h"

namespace quorvel::python {

namespace {

OwnedRef text(std::string_view utf8) {
  return OwnedRef::steal(
      PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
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
  DictBuilder& add(std::string_view key, MakeValue make_value) {
    if (!dict_) return *this;
    OwnedRef key_object = text(key);
    if (!key_object) return fail();
    OwnedRef value = make_value();
    if (!value || PyDict_SetItem(dict_.get(), key_object.get(), value.get()) < 0) return fail();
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

OwnedRef event_to_dict(const Event& event) {
  DictBuilder dict;
  dict.add("kind", [&] { return text(name(event.kind())); });
  const auto app = [&dict](const std::string& app) -> DictBuilder& {
    return dict.add("app", [&] { return text(app); });
  };
  std::visit(
      Overloaded{
          [&](const payload::PermissionStatus& p) {
            dict.add("permission", [&] { return text(name(p.permission)); })
                .add("status", [&] { return text(name(p.status)); });
          },
          [](const payload::PermissionsGranted&) {},
          [&](const payload::MeetingDetected& p) {
            app(p.app).add("pid", [&] { return number(p.pid); });
          },
          [&](const payload::MeetingUpdated& p) {
            app(p.app).add("title", [&] { return text(p.title); });
          },
          [&](const payload::MeetingEnded& p) { app(p.app); },
          [&](const payload::RecordingStarted& p) { app(p.app); },
          [&](const payload::RecordingEnded& p) { app(p.app); },
          [&](const payload::RecordingReady& p) {
            app(p.app)
                .add("mixed_path", [&] { return path_text(p.mixed_path); })
                .add("others_path", [&] { return path_text(p.others_path); })
                .add("self_path", [&] { return path_text(p.self_path); });
          },
          [&](const payload::CaptureStatus& p) {
            dict.add("capture_kind", [&] { return text(name(p.capture_kind)); })
                .add("capturing", [&] { return boolean(p.capturing); });
          },
          [&](const payload::Error& p) { dict.add("message", [&] { return text(p.message); }); },
          [&](const payload::SpeakerChanged& p) {
            app(p.app).add("speakers", [&] { return text_list(p.speakers); });
          },
      },
      event.payload());
  return dict.finish();
}

}  // namespace quorvel::python
