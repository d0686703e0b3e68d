// What an owner shares with a detached worker thread that may outlive it: a
// leaf lock, the condition both wait on, and the two flags of the worker's
// end. The owner never joins the thread (it may be held by a peer that does
// not answer); it tells it to end and waits for it at most a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel {

// Lock: mu, a leaf, held only to copy what the worker is to do or to set a
// flag, never during the worker's calls to a peer.
struct DetachedWorker {
  std::mutex mu;
  std::condition_variable changed;  // what the worker is to do, or quit
  bool quit = false;                // guarded by mu: the owner has let go
  bool ended = false;               // guarded by mu: the worker is done

  // The owner: tells the worker to end and, when one was `started`, waits
  // for it to be done for at most `bound` (zero: not at all).
  template <typename Rep, typename Period>
  void stop(bool started, std::chrono::duration<Rep, Period> bound) {
    std::unique_lock<std::mutex> lock(mu);
    quit = true;
    changed.notify_all();
    if (started) changed.wait_for(lock, bound, [this] { return ended; });
  }

  // The worker, last: it has let go of everything the owner's stop() waits
  // for.
  void finished() {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    changed.notify_all();
  }
};

}  // namespace quorvel
