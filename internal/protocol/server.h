// The socket server that trevik-db and trevik-cron run. Connections are read event-driven:
// one epoll set holds the listening socket and every connection, and a fixed pool of workers
// waits on it. A worker that takes a readable connection serves it, request after request,
// while the peer keeps sending, then gives it back to epoll; an idle connection costs no
// thread, only its descriptor and a small record. On one connection requests are handled
// strictly one after the other; across connections, concurrently (the handler must allow it).
// A complete request is taken off the socket only once it has been answered, so that a peer
// asleep waiting for its answer is not woken first by the buffer space the read frees.
//
// Bounds: a frame that has started must complete within `frameTimeout`; a response the peer
// does not take within `writeTimeout` is dropped with its connection; a connection holds at
// most one request and one response (each at most one frame) in memory; a response whose
// encoding would exceed the frame limit is replaced by RESPONSE_TOO_LARGE; incomplete request
// bodies share a budget (ServerOptions::budget). Stop returns within
// `stopGrace` (plus a sweep period) whatever the peers or handlers do.
//
// Start and Stop may be called from any thread, once each (Stop again is a no-op).
#pragma once

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/base/task_group.h"
#include "internal/protocol/body_budget.h"
#include "internal/protocol/message.h"

namespace trevik::protocol {

// Handed to handlers: the request's deadline (now + timeout_ms, 5 s when 0) and the server's
// lifetime token, stopped when the server stops.
using Context = base::Context;

// Must allow concurrent calls; always returns a response carrying the request's ID.
using Handler = std::function<Response(Context, const Request&)>;

struct ServerOptions {
  // Worker threads: the number of requests handled at the same time, and of busy peers
  // served without waiting for a turn.
  int workers = 64;
  absl::Duration frameTimeout = absl::Seconds(30);
  absl::Duration writeTimeout = absl::Seconds(30);
  // How long Stop lets running handlers finish and write their answers.
  absl::Duration stopGrace = absl::Seconds(5);
  // After answering, how long a worker waits on the same connection for its next request
  // before giving it back to epoll: a peer that sends back to back keeps its worker, without
  // a hand-off (a wake-up of another thread) per request. The first part of the wait spins
  // when base::SpinSlot grants it, the rest sleeps.
  absl::Duration linger = absl::Microseconds(500);
  // Bytes of request bodies still arriving, for all connections together (see BodyBudget):
  // while it is spent, connections inside an incomplete frame are not read and wait under
  // their frame deadline. nullptr: a budget of BodyBudget::kDefaultBytes of this server's own.
  std::shared_ptr<BodyBudget> budget;
};

class Server {
 public:
  Server(std::string socketPath, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Removes a stale socket file, listens, sets mode 0660, starts serving in the background.
  absl::Status Start();
  // Stops accepting, closes idle connections at once, lets running handlers answer for up to
  // stopGrace, closes the rest and removes the socket file. False when a handler was still
  // running at the end of the grace: its worker is left to finish on its own (the handler
  // must not outlive what it uses, so the owner should exit rather than free those).
  bool Stop();

  const std::string& socketPath() const { return socketPath_; }

 private:
  // Shared with the workers, so a worker still inside a handler after Stop stays valid.
  struct Core;
  const std::string socketPath_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<base::TaskGroup> workers_;  // each runs the epoll loop until Stop
};

// NewServer as the rest of the system spells it.
std::unique_ptr<Server> NewServer(std::string socketPath, Handler handler,
                                  ServerOptions options = {});

}  // namespace trevik::protocol
