// The bridge between the recorder's threads and the interpreter.
//
// Events reach Python handlers on two kinds of thread: a Python thread that is
// inside one of the module's methods (it holds the interpreter lock already),
// and a foreign thread such as a platform layer's, which has to take the lock
// itself. This header holds what both need:
//
//  - ModuleEntry marks "this thread is running the module's code with the
//    interpreter lock"; entering performs the pending releases.
//  - release_reference() parks a reference in the process-wide list of
//    pending releases, which entries into the module, the end of a Listener's
//    deallocation and the exit callback perform.
//  - ForeignCall takes the interpreter lock on a foreign thread, unless the
//    interpreter has begun shutting down; then it refuses, and the caller
//    must not touch Python at all.
//  - MethodScope is what every method of Listener runs inside: a ModuleEntry
//    plus a BlockingHook that lets the interpreter lock go while the thread
//    waits for a contended recorder lock (CallScope, without the hook, for
//    the methods that take no recorder lock).
//  - PythonHandler is the EventHandler that calls one Python callable.
//
// Functions here that may run Python code are deliberately not noexcept: on a
// daemon thread CPython 3.12 may end the thread inside that code with
// pthread_exit, and the forced unwinding must be able to pass our frames (a
// noexcept frame on its way ends the process).
#pragma once

#include "ref.h"

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include "base/event.h"
#include "base/sync.h"
#include "recorder/recorder.h"

namespace quorvel::python {

// A process-wide object that is built on first use and never destroyed:
// threads that outlive static destruction at process exit may still use it.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves T alive

  T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() noexcept { return &**this; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Appends `ref` to the pending releases; never touches the interpreter. This
// is how a destructor gives a Python reference back: releasing it in place
// could run a finaliser inside a noexcept frame (see ref.h), and on a thread
// without the interpreter lock it could not be released at all.
void release_reference(OwnedRef ref);

// Performs the pending releases now, in the order they were parked; needs the
// interpreter lock. Not noexcept: each release may run a finaliser.
void perform_pending_releases();

namespace detail {
// The number of pending releases. A plain global rather than a member, so
// that the check that every entry (and every handler call outside one)
// makes is one load of a constant-initialised variable, with no guard for a
// function-local static in front of it.
// Declared hidden: a reach is one load (see log::detail::configured_level).
[[gnu::visibility("hidden")]] extern constinit std::atomic<std::size_t> g_pending_count;

// How many CallScopes this thread is in. A handler called while it is not
// zero runs inside a method call, on a thread that holds the interpreter lock
// (a method lets the lock go only while it waits for a recorder lock, when it
// calls no handler): the handler need not ask the interpreter. constinit and
// initial-exec, as Dispatcher's frame stack (see recorder/dispatch.h): a reach
// is one load, with no call.
extern constinit thread_local int t_method_depth [[gnu::tls_model("initial-exec")]];
}  // namespace detail

// Kept apart from the work so that the check, made on every entry and every
// handler call outside a method, stays a load and a branch in its caller. The relaxed load
// cannot miss an append that happened before this entry (a thread's end, a
// lock, the interpreter lock passed on); a racing one is taken at the next.
inline void perform_pending_releases_if_any() {
  if (detail::g_pending_count.load(std::memory_order_relaxed) != 0) [[unlikely]] {
    perform_pending_releases();
  }
}

// The start of the module's code running on this thread with the interpreter
// lock held: performs the pending releases.
class ModuleEntry {
 public:
  ModuleEntry() { perform_pending_releases_if_any(); }
  ~ModuleEntry() = default;
  ModuleEntry(const ModuleEntry&) = delete;
  ModuleEntry& operator=(const ModuleEntry&) = delete;
};

// The pending releases that no ModuleEntry has performed yet (for tests).
std::size_t pending_release_count() noexcept;

// Holds the interpreter lock on a thread that did not have it, for the
// scope's life: through PyGILState_Ensure when the module belongs to the main
// interpreter, and through a thread state of its own for the owning
// interpreter otherwise (PyGILState only knows the main one). Refused
// (admitted() is false, and the interpreter is left alone) once the
// interpreter has begun to shut down: in CPython 3.12 a thread that asks for
// the lock after finalisation started is ended with pthread_exit, whose
// unwinding cannot pass the noexcept frames between it and the thread's
// start.
class ForeignCall {
 public:
  ForeignCall() noexcept;
  ~ForeignCall();
  ForeignCall(const ForeignCall&) = delete;
  ForeignCall& operator=(const ForeignCall&) = delete;

  bool admitted() const noexcept { return admitted_; }

 private:
  bool admitted_;
  PyGILState_STATE state_{};
  PyThreadState* own_state_ = nullptr;
};

// Lets the interpreter lock go while the thread blocks on a contended
// recorder lock, so that the thread holding that lock can take the
// interpreter lock to finish (what _bz2 does around its own lock).
class InterpreterLockReleaser final : public BlockingHook {
 public:
  InterpreterLockReleaser() = default;
  InterpreterLockReleaser(const InterpreterLockReleaser&) = delete;
  InterpreterLockReleaser& operator=(const InterpreterLockReleaser&) = delete;
  ~InterpreterLockReleaser() = default;

  void before_blocking() noexcept override;
  void after_blocking() override;

 private:
  PyThreadState* saved_ = nullptr;
  bool counted_ = false;  // whether the exit waits for this thread
};

// The scope of one call into the module's Python-facing code that takes no
// recorder lock: a ModuleEntry, and the mark that tells handlers called
// inside it that this thread holds the interpreter lock.
//
// Inline: a method that raises one event is then one frame with its dispatch.
class CallScope {
 public:
  CallScope() { ++detail::t_method_depth; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() { --detail::t_method_depth; }

 private:
  ModuleEntry entry_;
};

// The scope of one call into the module's Python-facing code: a CallScope
// and the hook that lets the interpreter lock go while the thread waits for
// a contended recorder lock.
class MethodScope {
 public:
  MethodScope() : hook_scope_(&releaser_) {}
  MethodScope(const MethodScope&) = delete;
  MethodScope& operator=(const MethodScope&) = delete;
  ~MethodScope() = default;

 private:
  CallScope call_;
  InterpreterLockReleaser releaser_;
  BlockingHook::Scope hook_scope_;
};

// Sets up what must be in place before any handler can run on a foreign
// thread: which interpreter foreign threads enter (`owner`, the one that owns
// the module), the exit callback that closes it to them, and the fork
// handlers. When `owner` is a subinterpreter, the callback is also put in the
// main interpreter's exit callbacks (through a pending call, which runs in
// the main interpreter's main thread before its exit callbacks at the
// latest): the process's exit begins there, whether or not the owner ends
// first. Idempotent; needs the interpreter lock. Returns -1 with a Python
// exception set on failure.
int install_interpreter_exit_guard(PyInterpreterState* owner) noexcept;

// Whether the exit callback has run: the interpreter that owns the module is
// shutting down (or gone) and admits no foreign thread any more.
bool interpreter_closed() noexcept;

// Converts `event` and calls `callable` with it; needs the interpreter lock.
// Nothing that happens in Python escapes.
void deliver(BorrowedRef callable, const Event& event);

// The EventHandler that Listener.on registers: one strong reference to one
// Python object, called with the dict of every event.
class PythonHandler final : public EventHandler {
 public:
  explicit PythonHandler(OwnedRef callable) noexcept : callable_(std::move(callable)) {}
  PythonHandler(const PythonHandler&) = delete;
  PythonHandler& operator=(const PythonHandler&) = delete;
  ~PythonHandler() override;

  void operator()(const Event& event) const override;

  // Cyclic garbage collection, for the Listener that registered the handler;
  // both need the interpreter lock. After clear() the handler calls nothing.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(callable_.get());
    return 0;
  }
  void clear() { callable_.reset(); }

 private:
  [[gnu::noinline]] void call_from_foreign_thread(const Event& event) const;

  // Read and cleared only with the interpreter lock held.
  OwnedRef callable_;
};

}  // namespace quorvel::python
