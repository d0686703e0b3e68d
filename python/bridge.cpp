#include "bridge.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "event_dict.h"

namespace quorvel::python {

namespace detail {
constinit std::atomic<std::size_t> g_pending_count{0};
constinit thread_local int t_method_depth [[gnu::tls_model("initial-exec")]] = 0;
}  // namespace detail

namespace {

// ---------------------------------------------------------------------------
// Pending releases

// References parked by release_reference(), whatever thread their owner was
// destroyed on. Guarded by its own mutex, held only to append one entry or to
// take the whole list: the releases run Python code (finalisers), so they are
// made after the mutex has been let go. A plain std::mutex, not the recorder's
// Mutex: no wait for it may ever run a BlockingHook (it is also taken inside
// fork(), where letting the interpreter lock go could deadlock).
class PendingReleases {
 public:
  void append(OwnedRef ref) {
    std::lock_guard<std::mutex> lock(mu_);
    refs_.push_back(std::move(ref));
    detail::g_pending_count.store(refs_.size(), std::memory_order_release);
  }

  std::vector<OwnedRef> take() {
    std::vector<OwnedRef> taken;
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(refs_);
    detail::g_pending_count.store(0, std::memory_order_release);
    return taken;
  }

  // fork() copies only the forking thread: a mutex held by any other thread
  // at that moment would stay locked in the child for good.
  void before_fork() { mu_.lock(); }
  void after_fork() { mu_.unlock(); }

 private:
  std::mutex mu_;
  std::vector<OwnedRef> refs_;  // guarded by mu_
};

PendingReleases& pending_releases() {
  static NoDestructor<PendingReleases> instance;
  return *instance;
}

// The interpreter that owns the module, which foreign threads enter, and
// whether it is the main one (set before any foreign thread can enter, read
// on every handler call from one).
std::atomic<PyInterpreterState*> g_owner{nullptr};
std::atomic<bool> g_owner_is_main{false};

// ---------------------------------------------------------------------------
// The gate between foreign threads and the interpreter

// Counts the threads that are using the interpreter on terms that its
// shutdown must wait for: foreign threads that took the interpreter lock
// through ForeignCall, and threads that let the lock go while they wait for a
// recorder lock (they will ask for it again). The exit callback closes the
// gate and waits, with the interpreter lock released, until every such thread
// has left; from then on the gate admits no one. CPython runs exit callbacks
// before it marks the interpreter as finalising, so no thread of ours asks
// for the interpreter lock once finalisation has begun.
class InterpreterGate {
 public:
  // Lock-free on the way in and out, which a foreign thread passes for every
  // handler call: the count is raised before the flag is read, and the exit
  // sets the flag before it reads the count, all sequentially consistent, so
  // either the entering thread sees the gate closed or the exit sees it
  // inside and waits for it.
  bool enter() {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    // runtime_finalizing covers a process whose exit callbacks were cleared.
    if (closed_.load(std::memory_order_seq_cst) || runtime_finalizing()) {
      depart();
      return false;
    }
    ++t_admitted_;
    return true;
  }

  void leave() {
    --t_admitted_;
    depart();
  }

  // Called without the interpreter lock. The calling thread may itself be
  // inside (an exit callback run from a handler); only the others count.
  void close_and_wait() {
    closed_.store(true, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> lock(mu_);
    left_.wait(lock, [this] { return inside_.load(std::memory_order_seq_cst) == t_admitted_; });
  }

  bool closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

  void before_fork() { mu_.lock(); }
  void after_fork_in_parent() { mu_.unlock(); }
  void after_fork_in_child() {
    // Of the threads inside, only the forking thread exists in the child.
    inside_.store(t_admitted_, std::memory_order_relaxed);
    mu_.unlock();
  }

 private:
  void depart() {
    inside_.fetch_sub(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
      // Under the mutex, so that the exit cannot miss the wake-up between
      // its check of the count and its wait.
      std::lock_guard<std::mutex> lock(mu_);
      left_.notify_all();
    }
  }

  static thread_local int t_admitted_;

  std::mutex mu_;  // for the exit's wait, and against fork
  std::condition_variable left_;
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
};

thread_local int InterpreterGate::t_admitted_ = 0;

InterpreterGate& gate() {
  static NoDestructor<InterpreterGate> instance;
  return *instance;
}

// The exit callback: registered with the atexit module, never a module
// attribute. In the interpreter that owns the module it then performs the
// releases parked so far, while the interpreter is still whole: a handler that
// owns a buffered file gets to flush it. (A release parked after this point,
// by a recorder whose last reference goes on a native thread later in the
// exit, can no longer be made.)
PyObject* close_interpreter_gate(PyObject*, PyObject*) {
  if (PyInterpreterState_Get() == g_owner.load(std::memory_order_acquire)) {
    // Listeners still monitoring are stopped while the interpreter is whole
    // and the gate open: their recordings are finished and their end events
    // delivered, to the host's handlers too, before anything shuts down.
    try {
      MethodScope scope;
      Recorder::stop_all();
    } catch (const std::exception&) {
      // No memory to stop with: the exit goes on, as it would have.
    }
  }
  Py_BEGIN_ALLOW_THREADS
  gate().close_and_wait();
  Py_END_ALLOW_THREADS
  if (PyInterpreterState_Get() == g_owner.load(std::memory_order_acquire)) {
    perform_pending_releases();
  }
  Py_RETURN_NONE;
}

PyMethodDef close_interpreter_gate_def = {
    "_close_interpreter_gate", close_interpreter_gate, METH_NOARGS, nullptr};

void prepare_fork() {
  gate().before_fork();
  pending_releases().before_fork();
}
void after_fork_in_parent() {
  pending_releases().after_fork();
  gate().after_fork_in_parent();
}
void after_fork_in_child() {
  pending_releases().after_fork();
  gate().after_fork_in_child();
}

}  // namespace

// ---------------------------------------------------------------------------

void release_reference(OwnedRef ref) {
  if (ref) pending_releases().append(std::move(ref));
}

void perform_pending_releases() {
  std::vector<OwnedRef> taken = pending_releases().take();
  if (taken.empty()) return;
  PreservedException preserved;
  // One at a time, in the order they were parked; each may run a finaliser.
  for (OwnedRef& ref : taken) ref.reset();
}

std::size_t pending_release_count() noexcept {
  return detail::g_pending_count.load(std::memory_order_acquire);
}

namespace {

// The thread state that PyGILState_Ensure gives a foreign thread on its first
// call is kept for the thread's life, parked without the interpreter lock
// between calls: left to itself, every PyGILState_Release would delete it and
// the next call make a new one, with a fresh frame stack each time (an mmap,
// its page faults and a munmap), which was most of the cost of a handler call
// on such a thread. One extra count on the state keeps it; the thread gives it
// back when it ends, as long as the interpreter still admits it (otherwise the
// state goes with the interpreter, and is not touched).
class KeptThreadState {
 public:
  constexpr KeptThreadState() noexcept = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

  ~KeptThreadState() {
    if (!kept_ || !gate().enter()) return;
    PyEval_RestoreThread(PyGILState_GetThisThreadState());
    // The last count goes: the state is cleared and deleted, and the
    // interpreter lock let go.
    PyGILState_Release(PyGILState_UNLOCKED);
    gate().leave();
  }

  bool kept() const noexcept { return kept_; }

  // Right after the PyGILState_Ensure that made this thread's state.
  void keep() noexcept {
    PyGILState_Ensure();
    kept_ = true;
  }

 private:
  bool kept_ = false;
};

thread_local KeptThreadState t_kept_state;

}  // namespace

ForeignCall::ForeignCall() noexcept : admitted_(gate().enter()) {
  if (!admitted_) return;
  if (g_owner_is_main.load(std::memory_order_acquire)) [[likely]] {
    // Asked only until the thread keeps a state of its own: a state that
    // some other code made for it may go at any time.
    const bool first_use = !t_kept_state.kept() && PyGILState_GetThisThreadState() == nullptr;
    state_ = PyGILState_Ensure();
    if (first_use) t_kept_state.keep();
    return;
  }
  own_state_ = PyThreadState_New(g_owner.load(std::memory_order_acquire));
  PyEval_RestoreThread(own_state_);
}

ForeignCall::~ForeignCall() {
  if (!admitted_) return;
  if (own_state_ != nullptr) {
    PyThreadState_Clear(own_state_);
    PyThreadState_DeleteCurrent();  // and lets the interpreter lock go
  } else {
    PyGILState_Release(state_);
  }
  gate().leave();
}

void InterpreterLockReleaser::before_blocking() noexcept {
  if (!thread_holds_interpreter_lock()) return;
  // The lock is let go in every case: the holder of the recorder lock may
  // need it to finish. While the gate is open the exit waits for this thread
  // to take the lock back; once it is closed nothing waits for it, and
  // finalisation may begin before it asks again (see after_blocking).
  counted_ = gate().enter();
  saved_ = PyEval_SaveThread();
}

void InterpreterLockReleaser::after_blocking() {
  if (saved_ == nullptr) return;
  const bool counted = std::exchange(counted_, false);
  // An uncounted thread may be ended right here by CPython, with forced
  // unwinding: nothing on its way out is noexcept, and the recorder lock it
  // has just taken is let go on the way (Mutex).
  PyEval_RestoreThread(std::exchange(saved_, nullptr));
  if (counted) gate().leave();
}

namespace {

// Registers the exit callback with the current interpreter's atexit module.
int register_exit_callback() noexcept {
  OwnedRef callback = OwnedRef::steal(PyCFunction_New(&close_interpreter_gate_def, nullptr));
  if (!callback) return -1;
  OwnedRef atexit = OwnedRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  OwnedRef result =
      OwnedRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  return result ? 0 : -1;
}

// A pending call: runs in the main interpreter's main thread.
int register_exit_callback_in_main(void*) noexcept {
  if (register_exit_callback() < 0) PyErr_WriteUnraisable(nullptr);
  return 0;
}

}  // namespace

int install_interpreter_exit_guard(PyInterpreterState* owner) noexcept {
  static bool installed = false;  // guarded by the interpreter lock
  if (installed) return 0;
  g_owner_is_main.store(owner == PyInterpreterState_Main(), std::memory_order_release);
  g_owner.store(owner, std::memory_order_release);
  if (register_exit_callback() < 0) return -1;
  // A subinterpreter's exit callbacks run when it ends, which may be never:
  // the main interpreter's exit must close the gate too, before CPython
  // begins to end threads that ask for the interpreter lock.
  if (owner != PyInterpreterState_Main() &&
      Py_AddPendingCall(register_exit_callback_in_main, nullptr) < 0) {
    PyErr_SetString(PyExc_ImportError,
                    "quorvel: could not schedule its exit callback in the main interpreter");
    return -1;
  }
  if (int err = pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child)) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    return -1;
  }
  installed = true;
  return 0;
}

bool interpreter_closed() noexcept { return gate().closed(); }

// ---------------------------------------------------------------------------
// Delivery

namespace {

// One handler call, inside an entry into the module. The dict, the result and
// the exception may each hold the last reference to an object of the
// handler's (the dict whatever the handler stored in it, the exception its
// traceback's locals), so each is given back in this frame, and never by a
// destructor (see ref.h).
[[gnu::always_inline]] inline void call_with_dict(BorrowedRef callable, const Event& event) {
  if (!callable) return;  // cleared by the garbage collector
  // Held bare in this frame, so that it stays in a register across the call.
  PyObject* const dict = event_to_dict(event).release();
  if (dict == nullptr) [[unlikely]] {
    // Printed through sys.excepthook, without setting sys.last_exc.
    PyErr_PrintEx(0);
    return;
  }
  // One positional argument and no keywords, through vectorcall: the callee
  // sees the same call as with a one-element tuple (a callable without
  // vectorcall gets that tuple made for it), without the tuple being built
  // for every call. The slot before the argument is free for the callee's
  // use (PY_VECTORCALL_ARGUMENTS_OFFSET), so a bound method does not copy
  // the arguments either; it needs no value, as in PyObject_CallOneArg.
  // `dict` is the only reference that we keep.
  PyObject* args[2];
  args[1] = dict;
  PyObject* result =
      PyObject_Vectorcall(callable.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result != nullptr) [[likely]] {
    Py_DECREF(result);  // whatever it is, it is ignored
  } else {
    // Every exception, SystemExit and KeyboardInterrupt included, is taken
    // out of the interpreter and dropped without a trace.
    Py_XDECREF(PyErr_GetRaisedException());
  }
  Py_DECREF(dict);
}

}  // namespace

void deliver(BorrowedRef callable, const Event& event) {
  // Every handler call is an entry into the module: the releases due are
  // made first.
  perform_pending_releases_if_any();
  call_with_dict(callable, event);
}

PythonHandler::~PythonHandler() { release_reference(std::move(callable_)); }

void PythonHandler::operator()(const Event& event) const {
  // Inside a method, whose entry has made the releases due: a handler call
  // there is part of that entry, not one of its own.
  if (detail::t_method_depth > 0) [[likely]] {
    call_with_dict(callable_.borrow(), event);
    return;
  }
  if (thread_holds_interpreter_lock()) {
    deliver(callable_.borrow(), event);
    return;
  }
  call_from_foreign_thread(event);
}

// Apart, so that a call on a thread that holds the interpreter lock pays
// nothing for this path's frame.
void PythonHandler::call_from_foreign_thread(const Event& event) const {
  ForeignCall call;
  if (!call.admitted()) return;  // the interpreter is shutting down: drop it
  deliver(callable_.borrow(), event);
}

}  // namespace quorvel::python
