// Locks of the core, annotated for clang's thread-safety analysis.
//
// The core needs only plain mutexes: the handler list is read without a lock
// (see recorder.h), so no reader-writer lock exists whose fairness policy
// could decide whether a nested dispatch makes progress.
//
// libstdc++'s mutex types carry no capability attributes, so the core wraps
// them: every guarded field names its lock with QV_GUARDED_BY, and a clang
// build with -Wthread-safety checks each access. Under other compilers the
// annotations expand to nothing.
//
// Blocking with the interpreter lock held: a lock is first tried; only when
// that fails does the thread block, and before blocking it runs the calling
// thread's BlockingHook (if one is installed). The Python face installs a hook
// that lets the interpreter lock go for the wait, so that a Python thread that
// waits for a recorder lock never holds up a thread that needs the
// interpreter lock to finish and release it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define QV_ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

namespace quorvel {

// What a thread does around a wait for a contended lock. Installed per thread
// with BlockingHook::Scope; nested scopes restore the outer hook.
class BlockingHook {
 public:
  class Scope {
   public:
    explicit Scope(BlockingHook* hook) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    BlockingHook* previous_;
  };

  // Runs on the waiting thread just before it blocks and right after the
  // lock is acquired. before_blocking must not throw. after_blocking may end
  // the thread by forced unwinding (an interpreter ends a thread that asks
  // for its lock back while it shuts down); the mutex just acquired is let go
  // on that way out, so no lock stays held by a thread that no longer exists.
  virtual void before_blocking() noexcept = 0;
  virtual void after_blocking() = 0;

  // The calling thread's hook, or null.
  static BlockingHook* current() noexcept;

 protected:
  ~BlockingHook() = default;
};

// A non-recursive mutex.
class QV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QV_ACQUIRE() {
    if (mu_.try_lock()) return;
    lock_blocking();
  }
  void unlock() QV_RELEASE() { mu_.unlock(); }

 private:
  // Waits for mu_, bracketed by the calling thread's hook. An ordinary
  // function rather than a guard's destructor: after_blocking may unwind,
  // and no destructor may.
  void lock_blocking();

  std::mutex mu_;
};

// Scoped hold of a Mutex.
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Runs `wait`, a wait for another thread that holds no recorder lock, with
// the calling thread's hook around it, as a contended Mutex would.
template <typename Wait>
auto block_with_hook(Wait&& wait) {
  BlockingHook* hook = BlockingHook::current();
  if (hook == nullptr) return wait();
  hook->before_blocking();
  auto result = wait();
  hook->after_blocking();
  return result;
}

}  // namespace quorvel
