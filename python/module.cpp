// The extension module quorvel: the Listener type and the module object.
//
// Listener is a heap type built once per process from listener_spec. Each
// instance holds one shared reference to a Recorder of its own, set when the
// instance is made and released when it goes; every method forwards to one
// recorder operation with the interpreter lock held, inside a MethodScope
// (bridge.h), so that a contended recorder lock never keeps the interpreter
// lock from a thread that needs it to finish.
//
// The type is immutable (no __new__ or anything else can be replaced), so
// listener_new is the only way to an instance, and every instance has its
// recorder from birth to deallocation.
//
// It takes part in cyclic garbage collection: a handler that refers back to
// its own listener (the usage in the class docstring, inside a function)
// makes a ring through the recorder that only the collector can free. The
// handlers are reported only while the instance holds the recorder's only
// reference: then no other thread can deliver to them (a monitor and a
// foreign thread hold a reference of their own) and none can get one without
// the interpreter lock. A method in progress may deliver without one
// (request_permissions), but its caller holds the instance, which is then
// reachable and never cleared. A started, never stopped listener is
// held by its monitor and is not collected.

#include <cxxabi.h>

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge.h"
#include "diagnose.h"
#include "event_dict.h"
#include "listener.h"
#include "recorder/recorder.h"
#include "ref.h"

namespace quorvel::python {

namespace {

#ifndef QUORVEL_BUILD_VERSION
#error "the build passes the project version as QUORVEL_BUILD_VERSION"
#endif
constexpr char kVersion[] = QUORVEL_BUILD_VERSION;

struct ListenerObject {
  PyObject_HEAD
  std::shared_ptr<Recorder> recorder;
  // The Python handlers registered through this instance: all those of its
  // recorder. Owned by the recorder, which outlives them; changed and read
  // only with the interpreter lock held.
  std::vector<PythonHandler*> handlers;
};

ListenerObject& listener_of(PyObject* self) { return *reinterpret_cast<ListenerObject*>(self); }

Recorder& recorder_of(PyObject* self) { return *listener_of(self).recorder; }

// Runs one call into the module. C++ failures become Python exceptions: a
// failed allocation MemoryError, any other fault RuntimeError with its text.
// The forced unwinding with which CPython ends a daemon thread at shutdown
// passes through untouched.
template <typename Scope = MethodScope, typename Body>
PyObject* guarded(Body&& body) {
  try {
    Scope scope;
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "quorvel: internal error");
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Argument converters (for the "O&" format)

// An int (bool included) as it is, anything else through __index__; the
// value must fit 32 bits unsigned.
int convert_hz(PyObject* object, void* out) {
  OwnedRef number;
  if (PyLong_Check(object)) {
    number = OwnedRef::share(object);
  } else if (PyIndex_Check(object)) {
    number = OwnedRef::steal(PyNumber_Index(object));
    if (!number) return 0;
  } else {
    PyErr_Format(PyExc_TypeError, "set_sample_rate() argument 'hz' must be int, not %.100s",
                 Py_TYPE(object)->tp_name);
    return 0;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return 0;
  if (overflow != 0 || value < 0 || value > static_cast<long long>(UINT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError,
                    "set_sample_rate() argument 'hz' must be between 0 and 4294967295");
    return 0;
  }
  *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(value);
  return 1;
}

// A str (or subclass), or an os.PathLike whose path is a str, as strict
// UTF-8. Copied: the str a PathLike gives is a new object, gone on return.
// Anything else, a PathLike of bytes included, gets the TypeError that only
// str was accepted before PathLike was, so that callers matching it still do.
int convert_path(PyObject* object, void* out) {
  auto refuse = [object] {
    PyErr_Format(PyExc_TypeError, "set_output_dir() argument 'path' must be str, not %.100s",
                 Py_TYPE(object)->tp_name);
    return 0;
  };
  PyObject* text = nullptr;
  if (PyUnicode_Check(object)) {
    text = Py_NewRef(object);
  } else {
    const int has_fspath =
        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__");
    if (has_fspath != 1) return refuse();
    text = PyOS_FSPath(object);  // the PathLike's own exception, if it raises
    if (text == nullptr) return 0;
    if (!PyUnicode_Check(text)) {
      Py_DECREF(text);
      return refuse();
    }
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);  // UnicodeEncodeError on surrogates
  int done = 0;
  if (utf8 != nullptr) {
    try {
      static_cast<std::string*>(out)->assign(utf8, static_cast<std::size_t>(size));
      done = 1;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    }
  }
  Py_DECREF(text);
  return done;
}

// ---------------------------------------------------------------------------
// Methods

PyDoc_STRVAR(on_doc,
             "on($self, callback)\n--\n\n"
             "Register an event handler.  Multiple calls register multiple handlers;\n"
             "all are invoked in order.  Can be used as a decorator.\n"
             "\n"
             "The handler receives a single dict with at least a ``kind`` key.");

PyObject* listener_on(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"callback", nullptr};
    PyObject* callback = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:on", const_cast<char**>(keywords),
                                     &callback)) {
      return nullptr;
    }
    ListenerObject& listener = listener_of(self);
    listener.handlers.reserve(listener.handlers.size() + 1);  // nothing can fail after on()
    auto handler = std::make_unique<PythonHandler>(OwnedRef::share(callback));
    PythonHandler* registered = handler.get();
    listener.recorder->on(std::move(handler));
    listener.handlers.push_back(registered);
    Py_RETURN_NONE;
  });
}

PyDoc_STRVAR(auto_record_doc,
             "auto_record($self)\n--\n\n"
             "Automatically record every detected meeting.");

PyObject* listener_auto_record(PyObject* self, PyObject*) {
  return guarded<CallScope>([&]() -> PyObject* {  // an atomic store: no lock
    recorder_of(self).auto_record();
    Py_RETURN_NONE;
  });
}

PyDoc_STRVAR(record_doc,
             "record($self)\n--\n\n"
             "Start recording the current meeting.\n"
             "Call from within a ``MeetingDetected`` handler to opt in.");

PyObject* listener_record(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    recorder_of(self).record();
    Py_RETURN_NONE;
  });
}

PyDoc_STRVAR(request_permissions_doc,
             "request_permissions($self)\n--\n\n"
             "Open System Settings to grant the permissions required for recording.\n"
             "\n"
             "On macOS, Screen Recording cannot be requested via an inline dialog.\n"
             "This opens System Settings \u2192 Privacy & Security \u2192 Screen Recording so\n"
             "the user can grant access.  After granting, restart the listener.");

PyObject* listener_request_permissions(PyObject* self, PyObject*) {
  return guarded<CallScope>([&]() -> PyObject* {  // dispatch takes no lock
    // The instance owns the recorder until its deallocation, which cannot
    // come while its method runs: the dispatch need not hold the recorder.
    recorder_of(self).request_permissions_held();
    Py_RETURN_NONE;
  });
}

PyDoc_STRVAR(set_sample_rate_doc,
             "set_sample_rate($self, hz)\n--\n\n"
             "Set the PCM sample rate in Hz (default: 16000).\n"
             "Must be called before :meth:`start`.");

PyObject* listener_set_sample_rate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"hz", nullptr};
    std::uint32_t hz = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:set_sample_rate",
                                     const_cast<char**>(keywords), convert_hz, &hz)) {
      return nullptr;
    }
    recorder_of(self).set_sample_rate(hz);
    Py_RETURN_NONE;
  });
}

PyDoc_STRVAR(set_output_dir_doc,
             "set_output_dir($self, path)\n--\n\n"
             "Set the WAV output directory (default: cwd).\n"
             "Must be called before :meth:`start`.");

PyObject* listener_set_output_dir(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"path", nullptr};
    std::string path;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:set_output_dir",
                                     const_cast<char**>(keywords), convert_path, &path)) {
      return nullptr;
    }
    recorder_of(self).set_output_dir(path);
    Py_RETURN_NONE;
  });
}

PyDoc_STRVAR(start_doc,
             "start($self)\n--\n\n"
             "Start monitoring.  Events arrive via registered handlers.");

PyObject* listener_start(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (Status status = recorder_of(self).start(); !status.ok()) {
      return raise_recorder_error(status.error());
    }
    Py_RETURN_NONE;
  });
}

PyDoc_STRVAR(stop_doc,
             "stop($self)\n--\n\n"
             "Stop monitoring and cancel any active recording.");

PyObject* listener_stop(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    recorder_of(self).stop();
    Py_RETURN_NONE;
  });
}

PyDoc_STRVAR(enter_doc, "__enter__($self)\n--\n\n");

PyObject* listener_enter(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (Status status = recorder_of(self).start(); !status.ok()) {
      return raise_recorder_error(status.error());
    }
    return Py_NewRef(self);
  });
}

PyDoc_STRVAR(exit_doc, "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n");

PyObject* listener_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"_exc_type", "_exc_val", "_exc_tb", nullptr};
    PyObject* exc_type = nullptr;
    PyObject* exc_val = nullptr;
    PyObject* exc_tb = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(keywords),
                                     &exc_type, &exc_val, &exc_tb)) {
      return nullptr;
    }
    recorder_of(self).stop();
    Py_RETURN_FALSE;
  });
}

template <typename F>
PyCFunction as_method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef listener_methods[] = {
    {"on", as_method(listener_on), METH_VARARGS | METH_KEYWORDS, on_doc},
    {"auto_record", listener_auto_record, METH_NOARGS, auto_record_doc},
    {"record", listener_record, METH_NOARGS, record_doc},
    {"request_permissions", listener_request_permissions, METH_NOARGS, request_permissions_doc},
    {"set_sample_rate", as_method(listener_set_sample_rate), METH_VARARGS | METH_KEYWORDS,
     set_sample_rate_doc},
    {"set_output_dir", as_method(listener_set_output_dir), METH_VARARGS | METH_KEYWORDS,
     set_output_dir_doc},
    {"start", listener_start, METH_NOARGS, start_doc},
    {"stop", listener_stop, METH_NOARGS, stop_doc},
    {"__enter__", listener_enter, METH_NOARGS, enter_doc},
    {"__exit__", as_method(listener_exit), METH_VARARGS | METH_KEYWORDS, exit_doc},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Construction and deallocation

PyObject* listener_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
      PyErr_SetString(PyExc_TypeError, "Listener() takes no arguments");
      return nullptr;
    }
    std::shared_ptr<Recorder> recorder = Recorder::create();
    // Zero-filled and already tracked; no Python code runs, so no collection
    // either, before the fields are in place.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;  // the new recorder goes with `recorder`
    ListenerObject& listener = listener_of(self);
    std::construct_at(&listener.recorder, std::move(recorder));
    std::construct_at(&listener.handlers);
    return self;
  });
}

void listener_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  {
    PreservedException preserved;
    MethodScope scope;
    ListenerObject& listener = listener_of(self);
    std::destroy_at(&listener.handlers);
    // May destroy the recorder, whose handlers park their references; they
    // are given back here, in a frame that unwinding can pass.
    std::destroy_at(&listener.recorder);
    perform_pending_releases();
  }
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// Whether the instance holds its recorder's only reference (see the top of
// this file). The count cannot rise without the interpreter lock.
bool sole_owner(const ListenerObject& listener) noexcept {
  return listener.recorder.use_count() == 1;
}

int listener_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const ListenerObject& listener = listener_of(self);
  if (!sole_owner(listener)) return 0;
  for (const PythonHandler* handler : listener.handlers) {
    if (int err = handler->traverse(visit, arg)) return err;
  }
  return 0;
}

// Breaks the ring by letting the handlers' callables go; the recorder stays,
// so a method called on the instance afterwards (from a finaliser, say) still
// works, and events reach no Python handler.
int listener_clear(PyObject* self) {
  ListenerObject& listener = listener_of(self);
  if (!sole_owner(listener)) return 0;
  for (PythonHandler* handler : listener.handlers) handler->clear();
  return 0;
}

PyDoc_STRVAR(listener_doc,
             "Listener()\n--\n\n"
             "Detect Teams / Zoom / Google Meet meetings and emit lifecycle events.\n"
             "\n"
             "Usage::\n"
             "\n"
             "    from quorvel import Listener\n"
             "\n"
             "    listener = Listener()\n"
             "\n"
             "    @listener.on\n"
             "    def _(event):\n"
             "        if event[\"kind\"] == \"MeetingDetected\":\n"
             "            listener.record()\n"
             "\n"
             "    with listener:\n"
             "        import signal; signal.pause()");

PyType_Slot listener_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(listener_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(listener_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(listener_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(listener_clear)},
    {Py_tp_doc, const_cast<char*>(listener_doc)},
    {Py_tp_methods, listener_methods},
    {0, nullptr},
};

// The dotted name carries the module, so that PyType_FromSpec sets __module__
// itself (a bare name makes CPython 3.12 warn at import, and fail under
// -W error, and leaves __module__ unset); the type's own name is made the bare
// "Listener" right after creation. Flags: not a base type; immutable;
// collected.
PyType_Spec listener_spec = {
    .name = "quorvel.Listener",
    .basicsize = static_cast<int>(sizeof(ListenerObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = listener_slots,
};

OwnedRef create_listener_type() {
  OwnedRef type = OwnedRef::steal(PyType_FromSpec(&listener_spec));
  if (!type) return type;
  // tp_name is CPython's public field for the name in messages and reprs; it
  // may point at any string that outlives the type. __name__ and
  // __qualname__ already are the bare name.
  static constexpr char kTypeName[] = "Listener";
  reinterpret_cast<PyTypeObject*>(type.get())->tp_name = kTypeName;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  return type;
}

// ---------------------------------------------------------------------------
// The module

PyModuleDef quorvel_module = {
    PyModuleDef_HEAD_INIT,
    "quorvel",  // m_name
    "",         // m_doc: __doc__ is "" rather than None
    0,          // m_size: no per-module state; initialisation may run again
    module_functions,  // m_methods: private, for the quorvel command
    nullptr,    // m_slots: single-phase initialisation
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

// The module's process-wide state: which interpreter owns it, and the module
// object and type that every later initialisation returns. Never released.
struct ModuleState {
  bool owned = false;
  std::int64_t owner = -1;
  OwnedRef module;
  OwnedRef listener_type;
};

ModuleState& module_state() {
  static NoDestructor<ModuleState> instance;
  return *instance;
}

// Sets module.<name> = value and appends name to __all__.
int add_public(BorrowedRef module, BorrowedRef all, const char* name, BorrowedRef value) {
  if (PyModule_AddObjectRef(module.get(), name, value.get()) < 0) return -1;
  OwnedRef name_object = OwnedRef::steal(PyUnicode_FromString(name));
  if (!name_object) return -1;
  return PyList_Append(all.get(), name_object.get());
}

PyObject* init_module() {
  ModuleState& state = module_state();

  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id < 0) return nullptr;
  if (!state.owned) {
    state.owned = true;
    state.owner = id;
  } else if (state.owner != id) {
    PyErr_SetString(PyExc_ImportError,
                    "quorvel is in use by another interpreter of this process; it can be "
                    "imported only by the first interpreter that imported it");
    return nullptr;
  }
  if (interpreter_closed()) {
    PyErr_SetString(PyExc_ImportError,
                    "quorvel cannot be imported again: the interpreter that first imported "
                    "it is shutting down");
    return nullptr;
  }

  if (state.module) return Py_NewRef(state.module.get());

  if (prepare_event_names() < 0) return nullptr;
  OwnedRef module = OwnedRef::steal(PyModule_Create(&quorvel_module));
  if (!module) return nullptr;
  if (!state.listener_type) {
    state.listener_type = create_listener_type();
    if (!state.listener_type) return nullptr;
  }
  OwnedRef all = OwnedRef::steal(PyList_New(0));
  if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  if (add_public(module.borrow(), all.borrow(), "Listener", state.listener_type.borrow()) < 0) {
    return nullptr;
  }
  OwnedRef version = OwnedRef::steal(PyUnicode_FromString(kVersion));
  if (!version || add_public(module.borrow(), all.borrow(), "__version__", version.borrow()) < 0) {
    return nullptr;
  }
  if (install_interpreter_exit_guard(interpreter) < 0) return nullptr;

  state.module = OwnedRef::share(module.borrow());
  return module.release();
}

}  // namespace

PyObject* raise_recorder_error(const RecorderError& error) {
  const std::string text = error.display();
  OwnedRef message =
      OwnedRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

std::shared_ptr<Recorder> listener_recorder(BorrowedRef object) {
  PyObject* type = module_state().listener_type.get();
  if (type == nullptr || !Py_IS_TYPE(object.get(), reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_SetString(PyExc_TypeError, "a Listener is required");
    return nullptr;
  }
  return reinterpret_cast<ListenerObject*>(object.get())->recorder;
}

}  // namespace quorvel::python

PyMODINIT_FUNC PyInit_quorvel(void) {
  try {
    return quorvel::python::init_module();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}
