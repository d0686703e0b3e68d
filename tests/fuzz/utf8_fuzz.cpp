// Differential fuzzing of the UTF-8 validity check against CPython's strict
// UTF-8 decoder, which follows the Unicode definition (no overlong forms, no
// surrogates, nothing above U+10FFFF).
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "recorder/utf8.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Py_InitializeEx(0);
  return 0;
}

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
  return 0;
}
