#include "diagnose.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <string>

#include "monitor/diagnosis.h"
#if QUORVEL_WITH_ATSPI
#include "monitor/atspi/bus.h"
#endif

namespace quorvel::python {

namespace {

// The server's texts are whatever its clients set: decoded leniently, so
// that one odd byte cannot hide the rest of the report.
PyObject* text(const std::string& value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

PyObject* boolean(bool value) { return Py_NewRef(value ? Py_True : Py_False); }

PyObject* capture_dict(const Diagnosis::Capture& c) {
  return Py_BuildValue(
      "{s:k,s:N,s:N,s:k,s:k,s:N,s:N,s:N,s:N,s:N,s:N,s:N}", "index",
      static_cast<unsigned long>(c.index), "binary", text(c.binary), "name", text(c.name), "pid",
      static_cast<unsigned long>(c.pid), "main_pid", static_cast<unsigned long>(c.main_pid),
      "flatpak_id", text(c.flatpak_id), "snap", text(c.snap), "electron_app",
      text(c.electron_app), "source", text(c.source), "verdict", text(c.verdict), "meeting",
      boolean(c.meeting), "app", text(c.app));
}

#if QUORVEL_WITH_ATSPI
PyObject* accessibility_dict(const atspi::Survey& s) {
  PyObject* apps = PyList_New(0);
  if (apps == nullptr) return nullptr;
  for (const auto& app : s.apps) {
    PyObject* item = Py_BuildValue("{s:N,s:k}", "name", text(app.name), "pid",
                                   static_cast<unsigned long>(app.pid));
    if (item == nullptr || PyList_Append(apps, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(apps);
      return nullptr;
    }
    Py_DECREF(item);
  }
  PyObject* enabled = s.enabled ? boolean(*s.enabled) : Py_NewRef(Py_None);
  return Py_BuildValue("{s:N,s:N,s:N,s:N,s:N}", "library", boolean(s.library), "session",
                       boolean(s.session), "enabled", enabled, "reachable",
                       boolean(s.reachable), "apps", apps);
}

#else
// A build without the accessibility source: doctor says so (None).
struct NoSurvey {};
PyObject* accessibility_dict(const NoSurvey&) { return Py_NewRef(Py_None); }
#endif

template <typename Survey>
PyObject* diagnosis_dict(const Diagnosis& d, const Survey& survey) {
  PyObject* accessibility = accessibility_dict(survey);
  if (accessibility == nullptr) return nullptr;
  PyObject* captures = PyList_New(0);
  if (captures == nullptr) {
    Py_DECREF(accessibility);
    return nullptr;
  }
  for (const auto& capture : d.captures) {
    PyObject* item = capture_dict(capture);
    if (item == nullptr || PyList_Append(captures, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(captures);
      Py_DECREF(accessibility);
      return nullptr;
    }
    Py_DECREF(item);
  }
  PyObject* is_monitor = d.default_source_is_monitor
                             ? boolean(*d.default_source_is_monitor)
                             : Py_NewRef(Py_None);
  return Py_BuildValue("{s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N}", "libpulse",
                       boolean(d.libpulse), "address", text(d.address), "connected",
                       boolean(d.connected), "error", text(d.error), "server_name",
                       text(d.server_name), "server_version", text(d.server_version),
                       "default_source", text(d.default_source), "default_source_is_monitor",
                       is_monitor, "complete", boolean(d.complete), "captures", captures,
                       "accessibility", accessibility);
}

PyObject* diagnose(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"timeout", nullptr};
  double timeout = 5.0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|d:_diagnose", const_cast<char**>(keywords),
                                   &timeout)) {
    return nullptr;
  }
  if (!(timeout >= 0.0 && timeout <= 3600.0)) {
    PyErr_SetString(PyExc_ValueError, "_diagnose() timeout must be from 0 to 3600 seconds");
    return nullptr;
  }
  const auto limit = std::chrono::milliseconds(std::llround(timeout * 1000.0));
  Diagnosis diagnosis;
#if QUORVEL_WITH_ATSPI
  atspi::Survey survey;
#else
  NoSurvey survey;
#endif
  bool out_of_memory = false;
  // The look may wait for the server for up to `timeout`: other threads run.
  Py_BEGIN_ALLOW_THREADS
  try {
    diagnosis = diagnose_platform(limit);
#if QUORVEL_WITH_ATSPI
    // Each call to the bus within the same limit, at most a second.
    survey = atspi::survey(static_cast<int>(std::min<long long>(limit.count(), 1000)));
#endif
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  Py_END_ALLOW_THREADS
  if (out_of_memory) return PyErr_NoMemory();
  return diagnosis_dict(diagnosis, survey);
}

}  // namespace

PyMethodDef module_functions[] = {
    {"_diagnose", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&diagnose)),
     METH_VARARGS | METH_KEYWORDS,
     "_diagnose($module, /, timeout=5.0)\n--\n\n"
     "Look at the sound server once, as `quorvel doctor` reports it (private)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quorvel::python
