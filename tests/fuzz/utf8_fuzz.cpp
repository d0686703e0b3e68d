// Differential fuzzing of the UTF-8 checks against CPython's UTF-8 decoder,
// which follows the Unicode definition (no overlong forms, no surrogates,
// nothing above U+10FFFF):
//  - the validity check agrees with its "strict" mode;
//  - the repair of a text from outside agrees with its "replace" mode (one
//    U+FFFD per maximal subpart), and its cut at a byte limit (taken from
//    the input's first byte) keeps a prefix of that repair that ends where
//    a character ends and is as long as the limit allows;
//  - the log's escaping gives valid UTF-8 without a control character, and
//    leaves a valid text without control characters as it was.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Py_InitializeEx(0);
  return 0;
}

namespace {

[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "utf-8 %s\n", what);
  std::abort();
}

// CPython's "replace" decoding of `bytes`, as UTF-8.
std::string replaced(std::string_view bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (text == nullptr) disagree("replace decoding failed");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) disagree("re-encoding failed");
  std::string out(utf8, static_cast<std::size_t>(size));
  Py_DECREF(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool ours = quorvel::is_valid_utf8(bytes);
  PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(size), "strict");
  const bool reference = decoded != nullptr;
  Py_XDECREF(decoded);
  PyErr_Clear();
  if (ours != reference) {
    std::fprintf(stderr, "utf-8 validity disagrees: ours=%d reference=%d\n", ours, reference);
    std::abort();
  }

  const std::string whole = replaced(bytes);
  if (quorvel::valid_utf8(bytes, SIZE_MAX) != whole) disagree("repair differs from replace");
  const std::size_t limit = size == 0 ? 0 : data[0];
  const std::string cut = quorvel::valid_utf8(bytes, limit);
  if (cut.size() > limit) disagree("cut is over its limit");
  if (whole.compare(0, cut.size(), cut) != 0) disagree("cut is not a prefix of the repair");
  if (!quorvel::is_valid_utf8(cut)) disagree("cut is not valid");
  if (cut.size() < whole.size()) {
    // The next character would not have fitted.
    std::size_t next = cut.size() + 1;
    while (next < whole.size() && (static_cast<unsigned char>(whole[next]) & 0xC0) == 0x80) ++next;
    if (next <= limit) disagree("cut is shorter than its limit allows");
  }

  std::string escaped;
  quorvel::log::append_escaped(escaped, bytes);
  if (!quorvel::is_valid_utf8(escaped)) disagree("escaped log text is not valid");
  bool plain = ours;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto c = static_cast<unsigned char>(escaped[i]);
    const bool c1 = c == 0xC2 && i + 1 < escaped.size() &&
                    static_cast<unsigned char>(escaped[i + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c1) disagree("escaped log text holds a control character");
  }
  for (std::size_t i = 0; plain && i < size; ++i) {
    const auto c = data[i];
    plain = c >= 0x20 && c != 0x7F && !(c == 0xC2 && i + 1 < size && data[i + 1] < 0xA0);
  }
  if (plain && escaped != bytes) disagree("escaping changed a plain text");
  return 0;
}
