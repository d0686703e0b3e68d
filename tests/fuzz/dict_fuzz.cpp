// Fuzzing of the event dictionary that Python handlers receive: random events
// of every kind go through the conversion the handler bridge uses, inside an
// embedded interpreter, and the dict is checked against the rules a Python
// host relies on: its keys and their order, the exact type of every value,
// each value itself, and the path rule (a path whose bytes are not UTF-8
// becomes ""). Texts are UTF-8 by the event's contract; an event that breaks
// it must make the conversion fail cleanly with UnicodeDecodeError, never
// hand out a dict with a mangled or missing value.
#include "event_dict.h"  // Python.h, as the module includes it

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_events.h"

namespace {

using namespace quorvel;
using fuzz::valid_utf8;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dict rule broken: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  std::abort();
}

// One expected entry: the key, and either a text, a number, a truth value or
// a list of texts.
struct Entry {
  enum class Type { Text, Number, Bool, TextList };

  static Entry text(std::string key, std::string value) {
    Entry e(Type::Text, std::move(key));
    e.text_value = std::move(value);
    return e;
  }
  static Entry number(std::string key, unsigned long value) {
    Entry e(Type::Number, std::move(key));
    e.number_value = value;
    return e;
  }
  static Entry truth(std::string key, bool value) {
    Entry e(Type::Bool, std::move(key));
    e.truth_value = value;
    return e;
  }
  static Entry texts(std::string key, std::vector<std::string> value) {
    Entry e(Type::TextList, std::move(key));
    e.texts_value = std::move(value);
    return e;
  }

  Type type;
  std::string key;
  std::string text_value;
  unsigned long number_value = 0;
  bool truth_value = false;
  std::vector<std::string> texts_value;

 private:
  Entry(Type t, std::string k) : type(t), key(std::move(k)) {}
};

struct Expected {
  std::vector<Entry> entries;
  bool convertible = true;  // every text of the event is UTF-8
};

Expected expected_dict(const Event& event) {
  Expected want;
  auto text = [&](std::string key, std::string_view value) {
    if (!valid_utf8(value)) want.convertible = false;
    want.entries.push_back(Entry::text(std::move(key), std::string(value)));
  };
  auto path = [&](std::string key, const Path& value) {
    const std::string& bytes = value.native();
    want.entries.push_back(Entry::text(std::move(key), valid_utf8(bytes) ? bytes : std::string()));
  };
  text("kind", name(event.kind()));
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (requires { p.app; }) text("app", p.app);
        if constexpr (std::is_same_v<P, payload::PermissionStatus>) {
          text("permission", name(p.permission));
          text("status", name(p.status));
        } else if constexpr (std::is_same_v<P, payload::MeetingDetected>) {
          want.entries.push_back(Entry::number("pid", p.pid));
        } else if constexpr (std::is_same_v<P, payload::MeetingUpdated>) {
          text("title", p.title);
        } else if constexpr (std::is_same_v<P, payload::RecordingReady>) {
          path("mixed_path", p.mixed_path);
          path("others_path", p.others_path);
          path("self_path", p.self_path);
        } else if constexpr (std::is_same_v<P, payload::CaptureStatus>) {
          text("capture_kind", name(p.capture_kind));
          want.entries.push_back(Entry::truth("capturing", p.capturing));
        } else if constexpr (std::is_same_v<P, payload::Error>) {
          text("message", p.message);
        } else if constexpr (std::is_same_v<P, payload::SpeakerChanged>) {
          for (const std::string& s : p.speakers) {
            if (!valid_utf8(s)) want.convertible = false;
          }
          want.entries.push_back(Entry::texts("speakers", p.speakers));
        }
      },
      event.payload());
  return want;
}

// An exact str (not a subclass) whose UTF-8 form is `bytes`.
bool is_text(PyObject* object, const std::string& bytes) {
  if (!PyUnicode_CheckExact(object)) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) fail("a str without a UTF-8 form");
  return std::string_view(utf8, static_cast<std::size_t>(size)) == bytes;
}

void check_value(const Entry& want, PyObject* value) {
  switch (want.type) {
    case Entry::Type::Text:
      if (!is_text(value, want.text_value)) fail(want.key.c_str());
      return;
    case Entry::Type::Number: {
      if (!PyLong_CheckExact(value)) fail("pid is not an int");
      const unsigned long got = PyLong_AsUnsignedLong(value);  // fails on a negative int
      if (PyErr_Occurred() || got != want.number_value) fail("pid");
      return;
    }
    case Entry::Type::Bool:
      // The interpreter's singletons, not ints.
      if (value != (want.truth_value ? Py_True : Py_False)) fail("capturing");
      return;
    case Entry::Type::TextList: {
      if (!PyList_CheckExact(value)) fail("speakers is not a list");
      if (Py_REFCNT(value) != 1) fail("the speakers list is shared");
      if (PyList_GET_SIZE(value) != static_cast<Py_ssize_t>(want.texts_value.size())) {
        fail("speakers: length");
      }
      for (std::size_t i = 0; i < want.texts_value.size(); ++i) {
        if (!is_text(PyList_GET_ITEM(value, static_cast<Py_ssize_t>(i)), want.texts_value[i])) {
          fail("speakers: item");
        }
      }
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Py_InitializeEx(0);  // this thread keeps the interpreter lock from here on
  // What the module's import does before any event is converted.
  if (python::prepare_event_names() < 0) fail("the names could not be made");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Event event = fuzz::fuzz_event(in);
  const Expected want = expected_dict(event);

  python::OwnedRef dict = python::event_to_dict(event);
  if (!want.convertible) {
    // No partial dict: the conversion stops and reports the broken text.
    if (dict) fail("a dict from an event whose text is not UTF-8");
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) fail("not a UnicodeDecodeError");
    PyErr_Clear();
    return 0;
  }
  if (!dict) fail("conversion failed");
  if (PyErr_Occurred()) fail("an exception left set");
  if (!PyDict_CheckExact(dict.get())) fail("not a dict");
  // The handler's tuple will hold the only reference: nothing is cached.
  if (Py_REFCNT(dict.get()) != 1) fail("the dict is shared");
  if (PyDict_GET_SIZE(dict.get()) != static_cast<Py_ssize_t>(want.entries.size())) {
    fail("number of keys");
  }
  // Iteration follows insertion order, which is the order handlers see.
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (const Entry& entry : want.entries) {
    if (!PyDict_Next(dict.get(), &pos, &key, &value)) fail("a key is missing");
    if (!is_text(key, entry.key)) fail("key order");
    check_value(entry, value);
  }
  return 0;
}
