#include "monitor/pulse/connector.h"

#include <exception>
#include <thread>
#include <utility>

#include "base/sync.h"

namespace quorvel::pulse {

Link::~Link() {
  api_.context_set_state_callback(context_, nullptr, nullptr);
  api_.context_disconnect(context_);
  api_.context_unref(context_);
  events_->release();
}

// What the owner and the connector's thread share; the thread holds it for
// as long as it runs, so the owner may go first.
// Lock: mu, a leaf, held only to queue, take or set a flag, and to wake the
// thread's loop (which only writes to its wake-up pipe).
struct Connector::Shared {
  struct Request {
    Ticket ticket;
    std::string server;
  };

  Shared(const Api& a, std::function<void()> r) : api(a), ring(std::move(r)) {}

  // Wakes the thread's loop, if it has one yet (it looks at the queue once
  // it has, before its first wait).
  void wake() QV_REQUIRES(mu) {
    if (loop != nullptr) api.mainloop_wakeup(loop);
  }

  const Api& api;
  const std::function<void()> ring;
  Mutex mu;
  pa_mainloop* loop QV_GUARDED_BY(mu) = nullptr;  // the thread's, while it runs
  bool quit QV_GUARDED_BY(mu) = false;
  bool ended QV_GUARDED_BY(mu) = false;  // the thread is gone
  std::vector<Request> requests QV_GUARDED_BY(mu);
  std::vector<Ticket> cancelled QV_GUARDED_BY(mu);
  std::vector<Done> done QV_GUARDED_BY(mu);  // a ready one's events on no loop
};

Connector::Connector(const Api& api, std::function<void()> ring)
    : shared_(std::make_shared<Shared>(api, std::move(ring))) {}

Connector::~Connector() {
  std::vector<Done> untaken;
  {
    MutexLock lock(shared_->mu);
    shared_->quit = true;
    shared_->wake();
    untaken.swap(shared_->done);
  }
  // Their events live on no loop: closed here, outside the lock.
  untaken.clear();
}

Connector::Ticket Connector::connect(std::string server) {
  if (!started_) {
    try {
      std::thread(&Connector::run, shared_).detach();
    } catch (const std::exception& e) {
      error_ = std::string("cannot start the connecting thread: ") + e.what();
      return 0;
    }
    started_ = true;
  }
  MutexLock lock(shared_->mu);
  if (shared_->ended) {
    error_ = "the connecting thread has ended";
    return 0;
  }
  shared_->requests.push_back({++last_, std::move(server)});
  shared_->wake();
  return last_;
}

void Connector::cancel(Ticket ticket) {
  MutexLock lock(shared_->mu);
  shared_->cancelled.push_back(ticket);
  shared_->wake();
}

std::vector<Connector::Done> Connector::take(pa_mainloop_api* loop) {
  std::vector<Done> done;
  {
    MutexLock lock(shared_->mu);
    done.swap(shared_->done);
  }
  for (Done& each : done)
    if (each.link) each.link->events().move_to(loop);
  return done;
}

void Connector::run(std::shared_ptr<Shared> shared) {
  const Api& api = shared->api;
  std::unique_ptr<pa_mainloop, MainloopFree> loop(api.mainloop_new(), MainloopFree{&api});
  pa_mainloop_api* const loop_api = loop ? api.mainloop_get_api(loop.get()) : nullptr;
  {
    MutexLock lock(shared->mu);
    shared->loop = loop.get();
  }
  struct Pending {
    Ticket ticket;
    std::unique_ptr<Link> link;
  };
  std::vector<Pending> pending;
  for (;;) {
    std::vector<Shared::Request> requests;
    std::vector<Ticket> cancelled;
    {
      MutexLock lock(shared->mu);
      if (shared->quit) break;
      requests.swap(shared->requests);
      cancelled.swap(shared->cancelled);
    }
    std::vector<Done> done;
    for (Shared::Request& request : requests) {
      auto fail = [&](std::string why) {
        done.push_back(Done{request.ticket, nullptr, std::move(why)});
      };
      MovableEvents* events = loop_api != nullptr ? MovableEvents::make(loop_api) : nullptr;
      if (events == nullptr) {
        fail("out of memory");
        continue;
      }
      // The monitor's own name: the captures are the library's, as it is.
      pa_context* context = new_context(api, events->api(), "quorvel");
      if (context == nullptr) {
        events->release();
        fail("out of memory");
        continue;
      }
      auto link = std::make_unique<Link>(api, events, context);
      if (api.context_connect(context, request.server.empty() ? nullptr : request.server.c_str(),
                              PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail(api.strerror(api.context_errno(context)));
        continue;
      }
      pending.push_back(Pending{request.ticket, std::move(link)});
    }
    for (Ticket ticket : cancelled) {
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->ticket != ticket) continue;
        pending.erase(it);  // closed here, on its loop's thread
        break;
      }
    }
    // Each connection that the last round settled leaves for the owner.
    for (auto it = pending.begin(); it != pending.end();) {
      pa_context* context = it->link->context();
      const pa_context_state_t state = api.context_get_state(context);
      if (state == PA_CONTEXT_READY) {
        it->link->events().move_to(nullptr);
        done.push_back(Done{it->ticket, std::move(it->link), {}});
      } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        done.push_back(Done{it->ticket, nullptr, api.strerror(api.context_errno(context))});
      } else {
        ++it;
        continue;
      }
      it = pending.erase(it);
    }
    if (!done.empty()) {
      {
        MutexLock lock(shared->mu);
        for (Done& each : done) shared->done.push_back(std::move(each));
      }
      shared->ring();
    }
    // Waits for the server or the owner (its wake-up); libpulse bounds each
    // step of a setup with a timeout of its own.
    if (!loop || api.mainloop_prepare(loop.get(), -1) < 0) break;
    {
      // Preparing empties the wake-up pipe: what the owner asked for since
      // the queue was taken rings again.
      MutexLock lock(shared->mu);
      if (shared->quit || !shared->requests.empty() || !shared->cancelled.empty())
        shared->wake();
    }
    if (api.mainloop_poll(loop.get()) < 0 || api.mainloop_dispatch(loop.get()) < 0) break;
  }
  // The owner let go, or the loop cannot run (no memory for it, or a poll
  // that fails): in the second case every connection asked for fails, now
  // and from now on, so that none waits for a thread that is gone.
  const char* const gone = "the connecting thread has ended";
  bool answered = false;
  {
    MutexLock lock(shared->mu);
    shared->loop = nullptr;
    shared->ended = true;
    if (!shared->quit) {
      for (Pending& each : pending) shared->done.push_back(Done{each.ticket, nullptr, gone});
      for (Shared::Request& request : shared->requests)
        shared->done.push_back(Done{request.ticket, nullptr, gone});
      shared->requests.clear();
      answered = true;
    }
  }
  pending.clear();  // closed here, on their loop's thread, before it goes
  if (answered) shared->ring();
}

}  // namespace quorvel::pulse
