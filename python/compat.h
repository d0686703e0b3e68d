// What differs between the CPython versions the module is built for, 3.12
// and 3.13, kept in one place; every other file of the module includes
// Python.h through this one.
//
// Both versions behave the same where the module relies on them: a thread
// that asks for the interpreter lock after finalisation has begun is ended
// with pthread_exit, exit callbacks run before the interpreter is marked as
// finalising, and PyGILState_Ensure / PyGILState_Release keep a foreign
// thread's state as bridge.cpp expects. What changed is where two of the
// calls live.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030F0000
#error "the quorvel module is built for CPython 3.12, 3.13 or 3.14"
#endif

// The module keeps references and thread states on the interpreter lock's
// terms; a free-threaded build has no such lock. CMake refuses one at
// configure time already; this catches a build made some other way.
#ifdef Py_GIL_DISABLED
#error "the quorvel module cannot be built for a free-threaded CPython (Py_GIL_DISABLED)"
#endif

namespace quorvel::python {

// The calling thread's attached thread state, or null; never a fatal error.
// 3.13 made the call public under a new name.
inline PyThreadState* attached_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// Whether the runtime has begun to finalise. 3.13 made the call public and
// dropped the underscored one.
inline bool runtime_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace quorvel::python
