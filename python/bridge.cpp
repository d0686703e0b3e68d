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

namespace {

// ---------------------------------------------------------------------------
// Pending releases

// References whose owner was destroyed on a thread that could not touch the
// interpreter. Guarded by its own mutex, held only to append one entry or to
// take the whole list: the releases run Python code (finalisers), so they are
// made after the mutex has been let go. A plain std::mutex, not the recorder's
// Mutex: no wait for it may ever run a BlockingHook (it is also taken inside
// fork(), where letting the interpreter lock go could deadlock).
class PendingReleases {
 public:
  void append(OwnedRef ref) {
    std::lock_guard<std::mutex> lock(mu_);
    refs_.push_back(std::move(ref));
    size_.store(refs_.size(), std::memory_order_release);
  }

  // Every entry into the module asks, so the empty case is one relaxed
  // load. It cannot miss an append that happened before this entry (a
  // thread's end, a lock, the interpreter lock passed on); a racing one is
  // taken at the next entry.
  bool empty() const noexcept { return size_.load(std::memory_order_relaxed) == 0; }

  std::vector<OwnedRef> take() {
    std::vector<OwnedRef> taken;
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(refs_);
    size_.store(0, std::memory_order_release);
    return taken;
  }

  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }

  // fork() copies only the forking thread: a mutex held by any other thread
  // at that moment would stay locked in the child for good.
  void before_fork() { mu_.lock(); }
  void after_fork() { mu_.unlock(); }

 private:
  std::mutex mu_;
  std::vector<OwnedRef> refs_;  // guarded by mu_
  std::atomic<std::size_t> size_{0};
};

PendingReleases& pending_releases() {
  static NoDestructor<PendingReleases> instance;
  return *instance;
}

thread_local int t_entry_depth = 0;

// The interpreter that owns the module, which foreign threads enter.
std::atomic<PyInterpreterState*> g_owner{nullptr};

[[gnu::noinline]] void perform_pending_releases_now() {
  std::vector<OwnedRef> taken = pending_releases().take();
  if (taken.empty()) return;
  PreservedException preserved;
  // One at a time, in the order they were deferred; each may run a finaliser.
  for (OwnedRef& ref : taken) ref.reset();
}

// Kept apart from the work so that the check, made on every entry, stays a
// load and a branch in its caller.
inline void perform_pending_releases() {
  if (!pending_releases().empty()) perform_pending_releases_now();
}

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
  bool enter() {
    std::lock_guard<std::mutex> lock(mu_);
    // runtime_finalizing covers a process whose exit callbacks were cleared.
    if (closed_.load(std::memory_order_relaxed) || runtime_finalizing()) return false;
    ++inside_;
    ++t_admitted_;
    return true;
  }

  void leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --t_admitted_;
    --inside_;
    if (closed_.load(std::memory_order_relaxed)) left_.notify_all();
  }

  // Called without the interpreter lock. The calling thread may itself be
  // inside (an exit callback run from a handler); only the others count.
  void close_and_wait() {
    std::unique_lock<std::mutex> lock(mu_);
    closed_.store(true, std::memory_order_relaxed);
    left_.wait(lock, [this] { return inside_ == t_admitted_; });
  }

  bool closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

  void before_fork() { mu_.lock(); }
  void after_fork_in_parent() { mu_.unlock(); }
  void after_fork_in_child() {
    // Of the threads inside, only the forking thread exists in the child.
    inside_ = t_admitted_;
    mu_.unlock();
  }

 private:
  static thread_local int t_admitted_;

  std::mutex mu_;
  std::condition_variable left_;
  int inside_ = 0;
  std::atomic<bool> closed_{false};
};

thread_local int InterpreterGate::t_admitted_ = 0;

InterpreterGate& gate() {
  static NoDestructor<InterpreterGate> instance;
  return *instance;
}

// The exit callback: registered with the atexit module, never a module
// attribute.
PyObject* close_interpreter_gate(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  gate().close_and_wait();
  Py_END_ALLOW_THREADS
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

ModuleEntry::ModuleEntry() {
  ++t_entry_depth;
  perform_pending_releases();
}

ModuleEntry::~ModuleEntry() { --t_entry_depth; }

bool ModuleEntry::active() noexcept { return t_entry_depth > 0; }

void release_reference(OwnedRef ref) {
  if (!ref) return;
  if (ModuleEntry::active() && thread_holds_interpreter_lock()) {
    ref.reset();
    return;
  }
  pending_releases().append(std::move(ref));
}

std::size_t pending_release_count() noexcept { return pending_releases().size(); }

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
  PyInterpreterState* owner = g_owner.load(std::memory_order_acquire);
  if (owner == PyInterpreterState_Main()) {
    const bool first_use = PyGILState_GetThisThreadState() == nullptr;
    state_ = PyGILState_Ensure();
    if (first_use) t_kept_state.keep();
    return;
  }
  own_state_ = PyThreadState_New(owner);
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
  // Only a thread that holds the lock can let it go, and only while the gate
  // is open: after that it could not be sure to get the lock back.
  if (!thread_holds_interpreter_lock() || !gate().enter()) return;
  saved_ = PyEval_SaveThread();
}

void InterpreterLockReleaser::after_blocking() noexcept {
  if (saved_ == nullptr) return;
  PyEval_RestoreThread(std::exchange(saved_, nullptr));
  gate().leave();
}

int install_interpreter_exit_guard(PyInterpreterState* owner) noexcept {
  static bool installed = false;  // guarded by the interpreter lock
  if (installed) return 0;
  g_owner.store(owner, std::memory_order_release);
  OwnedRef callback = OwnedRef::steal(PyCFunction_New(&close_interpreter_gate_def, nullptr));
  if (!callback) return -1;
  OwnedRef atexit = OwnedRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  OwnedRef result =
      OwnedRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  if (!result) return -1;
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

// Releases a reference where this thread holds the interpreter lock for
// certain: straight after a call into the interpreter has returned. Spares
// the check that OwnedRef's destructor makes for the unwinding with which
// CPython may end a thread inside such a call; on that path the destructors
// still do the releasing.
void release_held(OwnedRef& ref) noexcept { Py_XDECREF(ref.release()); }

// One handler call, inside an entry into the module.
void call_with_dict(BorrowedRef callable, const Event& event) {
  OwnedRef dict = event_to_dict(event);
  if (!dict) {
    // Printed through sys.excepthook, without setting sys.last_exc.
    PyErr_PrintEx(0);
    return;
  }
  // One positional argument and no keywords, through vectorcall: the callee
  // sees the same call as with a one-element tuple (a callable without
  // vectorcall gets that tuple made for it), without the tuple being built
  // for every call. The slot before the argument is free for the callee's
  // use (PY_VECTORCALL_ARGUMENTS_OFFSET), so a bound method does not copy
  // the arguments either. `dict` is the only reference that we keep.
  PyObject* args[2] = {nullptr, dict.get()};
  OwnedRef result = OwnedRef::steal(
      PyObject_Vectorcall(callable.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (result) {
    release_held(result);  // whatever it is, it is ignored
  } else {
    // Every exception, SystemExit and KeyboardInterrupt included, is taken
    // out of the interpreter and dropped without a trace.
    OwnedRef exception = OwnedRef::steal(PyErr_GetRaisedException());
    release_held(exception);
  }
  release_held(dict);
}

}  // namespace

void deliver(BorrowedRef callable, const Event& event) {
  // An event raised by a method call arrives inside that call's entry, which
  // lasts longer than this handler call: a nested entry would change nothing
  // but would cost two more thread-local lookups (calls, in a shared object)
  // per handler. The releases that every entry performs are due all the same.
  if (ModuleEntry::active()) {
    perform_pending_releases();
    call_with_dict(callable, event);
    return;
  }
  ModuleEntry entry;
  call_with_dict(callable, event);
}

PythonHandler::~PythonHandler() { release_reference(std::move(callable_)); }

void PythonHandler::operator()(const Event& event) const {
  if (thread_holds_interpreter_lock()) {
    deliver(callable_.borrow(), event);
    return;
  }
  ForeignCall call;
  if (!call.admitted()) return;  // the interpreter is shutting down: drop it
  deliver(callable_.borrow(), event);
}

}  // namespace quorvel::python
