// Connections to the sound server made on a thread of their own, and handed
// to the sound thread once the server has accepted them.
//
// Making a connection reads local files: libpulse's client.conf when the
// context is made, its cookie (in the home directory) and the machine's id
// while the connection is set up, and a host name may be resolved. A home on
// a network mount that has stalled would hold whichever thread does that for
// as long as the mount does. The sound thread makes a capture's connection
// while sound moves (a capture made again, a new playback stream of the
// app), so it asks the connector instead: the connector's thread makes the
// context on a MovableEvents interface, runs the setup on a pa_mainloop of
// its own, and, once the connection is ready, moves its events to no loop
// and queues it. The sound thread takes it (take()), its events moved to the
// sound thread's loop, and carries on with it as with a connection of its
// own.
//
// Threads: connect(), cancel(), take() and the destructor run on the
// owner's thread (the sound thread), and never wait for the connector's:
// they take the lock, a leaf held only to queue or take, and wake its loop.
// `ring` runs on the connector's thread once connections are queued; it
// must only wake the owner's loop. The connector's thread is detached: a
// connection whose setup is held by a file system that does not answer
// holds only it, and it frees what it still has itself when it gets free.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/pulse/movable_events.h"
#include "monitor/pulse/pulse_api.h"

namespace quorvel::pulse {

// A context with the interface its events live on: what a connection is
// made of. Closing it disconnects and frees the context, then lets go of the
// interface (which goes with the context's last event).
class Link final {
 public:
  Link(const Api& api, MovableEvents* events, pa_context* context) noexcept
      : api_(api), events_(events), context_(context) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  pa_context* context() const noexcept { return context_; }
  MovableEvents& events() const noexcept { return *events_; }

 private:
  const Api& api_;
  MovableEvents* events_;
  pa_context* context_;
};

class Connector final {
 public:
  using Ticket = std::uint64_t;

  // A connection asked for, ready or failed.
  struct Done {
    Ticket ticket = 0;
    std::unique_ptr<Link> link;  // ready, its events on the taker's loop; null: failed
    std::string error;           // why it failed
  };

  // `ring` wakes the owner's loop; it is called on the connector's thread.
  Connector(const Api& api, std::function<void()> ring);
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;
  // Tells the thread to end, without waiting for it: connections still
  // being made are the thread's to close, and those ready and not taken
  // are closed here.
  ~Connector();

  // Asks for a connection to `server` ("" for libpulse's default), made as
  // the library's own client (new_context). Its ticket, never 0; 0 when no
  // thread could be started (why: error()).
  Ticket connect(std::string server);
  // The connection of `ticket` is not wanted any more: closed when it is
  // ready, never handed over.
  void cancel(Ticket ticket);
  // The connections ready or failed since the last call; a ready one's
  // events now live on `loop`.
  std::vector<Done> take(pa_mainloop_api* loop);

  const std::string& error() const noexcept { return error_; }

 private:
  struct Shared;
  static void run(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  bool started_ = false;
  Ticket last_ = 0;
  std::string error_;
};

}  // namespace quorvel::pulse
