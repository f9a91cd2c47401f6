// The socket server that trevik-db and trevik-cron run: one accept task, one task per
// connection, one exchange at a time per connection, handlers running concurrently across
// connections. Start and Stop may be called from any thread, once each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>

#include "internal/protocol/message.h"

namespace trevik::protocol {

// The lifetime context handed to handlers: stop is requested when the server stops.
using Context = std::stop_token;

// Must allow concurrent calls; always returns a response carrying the request's ID.
using Handler = std::function<Response(Context, const Request&)>;

class Server {
 public:
  Server(std::string socketPath, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Removes a stale socket file, listens, sets mode 0660, starts accepting in the background.
  absl::Status Start();
  // Stops accepting, ends idle connections at once, lets running handlers answer, waits for
  // every connection task and removes the socket file.
  void Stop();

  const std::string& socketPath() const { return socketPath_; }

 private:
  struct Conn;
  void acceptLoop();
  void connLoop(std::shared_ptr<Conn> conn);

  const std::string socketPath_;
  const Handler handler_;
  std::stop_source lifetime_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // a byte written here wakes the accept loop at Stop
  std::thread acceptThread_;

  std::mutex mu_;  // guards conns_ and running_
  std::condition_variable idle_;
  std::unordered_set<std::shared_ptr<Conn>> conns_;
  int running_ = 0;
  bool stopped_ = false;
};

// NewServer as the rest of the system spells it.
std::unique_ptr<Server> NewServer(std::string socketPath, Handler handler);

}  // namespace trevik::protocol
