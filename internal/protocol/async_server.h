// The socket server of a service whose handlers answer later, from any thread, without a
// thread of the server waiting for them (trevik-db). Connections are spread over a LoopSet that
// the service shares with its own work: each connection lives on one loop, which reads its
// frames, hands each request to the handler on that loop's thread, and writes the answer when
// the handler's Reply is sent. On one connection requests are handled strictly one after the
// other (the next frame is read once the answer is out); across connections, concurrently.
//
// Bounds, as for Server: a frame that has started must complete within `FrameTimeout`; an
// answer the peer does not take within `WriteTimeout` is dropped with its connection; a response
// whose encoding would exceed the frame limit is replaced by RESPONSE_TOO_LARGE; Stop returns
// within `StopGrace`. Request bodies still arriving share a process-wide budget
// (BodyBudget): while it is spent, connections inside an incomplete body are not read (they
// wait under their frame deadline) rather than given more memory.
//
// A connection stays on one loop while an exchange is under way; between two exchanges it may
// move to another loop, so that the connections sit on as few loops as keep up with them
// (balance.h).
//
// Start and Stop from any thread, once each. Reply may be sent from any thread, once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/protocol/balance.h"
#include "internal/protocol/body_budget.h"
#include "internal/protocol/loop.h"
#include "internal/protocol/message.h"

namespace trevik::protocol {

class AsyncServer;

// The answer to one request, owed by the handler. Sending it from the connection's own loop
// writes at once; from elsewhere it is posted there (encoded first, on the sender's thread).
// Dropped unsent, it answers nothing and the connection stays waiting: always send it. Copies
// stand for the same answer: the first Send of any of them counts, later ones do nothing.
class Reply {
 public:
  Reply() = default;
  void Send(Response resp);
  struct Target;

 private:
  friend class AsyncServer;
  explicit Reply(std::shared_ptr<Target> t) : target_(std::move(t)) {}
  std::shared_ptr<Target> target_;
};

// How a handler that works in steps (trevik-db's, the metrics wrapper's) passes its answer on;
// Reply::Send in the end.
using Respond = std::function<void(Response)>;

// Called on the connection's loop; must not block. ctx carries the request's deadline (its
// timeout_ms, 5000 when 0) and the server's lifetime token.
using AsyncHandler = std::function<void(base::Context ctx, Request req, Reply reply)>;

struct AsyncServerOptions {
  absl::Duration FrameTimeout = absl::Seconds(30);
  absl::Duration WriteTimeout = absl::Seconds(30);
  absl::Duration StopGrace = absl::Seconds(5);
  // Shared by every server of the process that is given the same one; nullptr: a budget of
  // BodyBudget::kDefaultBytes of this server's own.
  std::shared_ptr<BodyBudget> Budget;
  // How often the loops' load is read, to spread connections over more loops (balance.h)
  // and size their spinning, and the plan that decides the spreading (empty: PlanLoopMoves;
  // tests give theirs).
  absl::Duration BalanceEvery = absl::Milliseconds(50);
  std::function<std::vector<LoopMove>(const std::vector<LoopLoad>&)> PlanMoves;
  // Whether loops at work poll for their next event on CPUs left idle (SpinBudget) before
  // they sleep: an exchange then never waits for a sleeping loop to wake, at the price of
  // the CPU time spent polling. Off: the loops always sleep.
  bool Spin = true;
};

class AsyncServer {
 public:
  AsyncServer(std::string socketPath, AsyncHandler handler, LoopSet& loops,
              AsyncServerOptions options = {});
  ~AsyncServer();
  AsyncServer(const AsyncServer&) = delete;
  AsyncServer& operator=(const AsyncServer&) = delete;

  // Removes a stale socket file, listens, sets mode 0660, starts accepting on the loops.
  absl::Status Start();
  // Stops accepting and requests the lifetime token's stop; closes idle connections at once,
  // lets requests being handled answer for up to StopGrace, then closes the rest and removes
  // the socket file. False when some request had not been answered by then.
  bool Stop();

  const std::string& socketPath() const { return socketPath_; }
  // Stopped when Stop begins: work the handlers started can watch it.
  std::stop_token lifetime() const;
  // Connections moved from one loop to another since the start.
  uint64_t moves() const;

  struct Core;

 private:
  const std::string socketPath_;
  std::shared_ptr<Core> core_;
};

}  // namespace trevik::protocol
