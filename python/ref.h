// References to Python objects, owned or borrowed.
//
// Every strong reference this module holds lives in exactly one OwnedRef, so
// that each one is released exactly once, on every path out of a function.
// A BorrowedRef marks a pointer whose reference belongs to someone else.
//
// Releasing an OwnedRef (destroying or resetting it) needs the interpreter
// lock. Moving one does not: a reference may travel to a thread without the
// lock and wait there, untouched, until it can be released properly (see
// release_reference in bridge.h).
//
// A release may run Python code: the finaliser of the object it frees. If
// that code lets the interpreter lock go (closing a file does), CPython ends a
// daemon thread that asks for the lock back after finalisation has begun, by
// forced unwinding. The unwinding cannot pass a noexcept frame (the process
// would abort), and every destructor is one. So a reference that may be the
// last one to an object the user's code can reach (a callable, a handler's
// result or exception, an event dict a handler may have filled) is given back
// with reset(), which is not noexcept, or parked with release_reference();
// the destructor is left only references to objects of the module's own
// making, whose release runs no user code, and the unwinding itself.
//
// An OwnedRef released on a thread that does not hold the interpreter lock
// leaves its reference alone. Correct code never does that, with one
// exception that it cannot prevent: CPython 3.12 ends a thread that asks for
// the lock back after finalisation has begun with pthread_exit, and the
// unwinding runs the destructors of this module's frames on that thread,
// without the lock. Those references belong to an interpreter that is going
// away; touching them then would race with its teardown.
#pragma once

#include "compat.h"

#include <utility>

namespace quorvel::python {

// Whether the calling thread holds the interpreter lock right now.
//
// PyGILState_Check would do, except that CPython 3.12 turns it into "always
// true" as soon as any subinterpreter has been created; the attached thread
// state stays truthful.
inline bool thread_holds_interpreter_lock() noexcept {
  return attached_thread_state() != nullptr;
}

class BorrowedRef {
 public:
  constexpr BorrowedRef() noexcept = default;
  constexpr BorrowedRef(PyObject* object) noexcept : object_(object) {}  // NOLINT: implicit

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

class OwnedRef {
 public:
  constexpr OwnedRef() noexcept = default;

  // Takes over a new reference, as the C API returns them; may be null (the
  // call failed and an exception is set).
  static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
  // Adds a reference of our own to a borrowed object.
  static OwnedRef share(BorrowedRef object) noexcept {
    Py_XINCREF(object.get());
    return OwnedRef(object.get());
  }

  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    OwnedRef(std::move(other)).swap(*this);
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() {
    if (object_ != nullptr && thread_holds_interpreter_lock()) Py_DECREF(object_);
  }

  PyObject* get() const noexcept { return object_; }
  BorrowedRef borrow() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller, typically as a C API return value.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  // Gives the reference back now; needs the interpreter lock. Deliberately
  // not noexcept (see the top of this file). The field is cleared before the
  // release, so code that the release runs never sees the old value.
  void reset() { Py_XDECREF(std::exchange(object_, nullptr)); }
  void swap(OwnedRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit OwnedRef(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

// Keeps the current exception, if any, aside for a block that may run code
// which must not see or clobber it (finalisers run by releases), and puts it
// back at the end of the block.
class PreservedException {
 public:
  PreservedException() noexcept : exception_(OwnedRef::steal(PyErr_GetRaisedException())) {}
  PreservedException(const PreservedException&) = delete;
  PreservedException& operator=(const PreservedException&) = delete;
  ~PreservedException() {
    if (exception_ && thread_holds_interpreter_lock()) {
      PyErr_SetRaisedException(exception_.release());
    }
  }

 private:
  OwnedRef exception_;
};

}  // namespace quorvel::python
