// What differs between the CPython versions the module is built for, 3.12,
// 3.13 and 3.14, kept in one place; every other file of the module includes
// Python.h through this one.
//
// What the module relies on at interpreter exit, point by point (each seen on
// 3.12.1, 3.13.0 and 3.14.8, by the exit, thread and lifetime tests and by
// embedding each interpreter to watch its daemon threads):
//
//  - Exit callbacks run before the interpreter is marked as finalising
//    (sys.is_finalizing() is false inside one), in all three. The module's
//    exit callback stops the listeners still monitoring, closes the gate to
//    foreign threads and waits for those inside while none is refused the
//    interpreter lock yet (bridge.cpp); after it no foreign thread asks.
//
//  - A thread that asks for the interpreter lock after finalisation has
//    begun never gets it. 3.12 and 3.13 end it with pthread_exit, whose
//    forced unwinding runs the destructors of the frames it passes: none of
//    the module's may be noexcept on that way, the references they hold are
//    left alone without the lock (ref.h), and a recorder lock taken just
//    before is let go. 3.14 hangs it instead, for good, with nothing unwound:
//    three daemon threads of an embedded 3.14.8 were all still there after
//    Py_FinalizeEx returned, where 3.12 and 3.13 had ended them. Only a
//    Python thread can get there (a daemon thread inside a method or a
//    handler when the exit began), never one of the module's: a foreign
//    thread asks only through the gate. On 3.14 such a thread keeps what it
//    holds, and in InterpreterLockReleaser::after_blocking that is the
//    recorder lock it has just taken. Nothing waits for that lock once
//    finalisation has begun: the exit callback has stopped the listeners,
//    the waiting method's frame keeps its Listener alive (no deallocation
//    takes the lock during finalisation), and no thread of the module is
//    joined at process exit. The forced unwinding stays possible on 3.12 and
//    3.13, so the rules for it hold for all three.
//
//  - PyGILState_Ensure / PyGILState_Release keep a foreign thread's state as
//    bridge.cpp expects: one extra count keeps the state from one handler
//    call to the next (a threading.local set in the first call is still
//    there in the fifth), and the last release at the thread's end deletes
//    it.
//
// What changed is where two of the calls live (3.13 made them public).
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
// 3.13 made the call public under a new name; 3.14 keeps it.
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
