// A stand-in for the gateway's control socket: accepts connections one at a time, records the
// bytes of each command (up to its line feed) and answers as told: one or more parts, each
// written only once the client has read the previous one (so an answer really arrives in
// pieces), or no answer at all until the client hangs up.
//
// Thread-safe: Set, Received and WaitFor may be called from any thread while it serves.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "internal/base/unique_fd.h"

namespace trevik::testing {

class GatewayStandIn {
 public:
  struct Behaviour {
    std::vector<std::string> Parts{"ok\n"};
    bool Silent = false;  // read the command, then wait for the client to close
    std::function<void(const std::string&)> OnCommand{};  // called with each command received
  };

  explicit GatewayStandIn(std::string socketPath)
      : GatewayStandIn(std::move(socketPath), Behaviour()) {}
  GatewayStandIn(std::string socketPath, Behaviour behaviour);
  ~GatewayStandIn();
  GatewayStandIn(const GatewayStandIn&) = delete;
  GatewayStandIn& operator=(const GatewayStandIn&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  void Set(Behaviour behaviour);
  // What each connection sent, in order of arrival.
  std::vector<std::string> Received();
  // Waits until n connections have been served; false after `limit`.
  bool WaitFor(size_t n, std::chrono::milliseconds limit);

 private:
  void serve();
  void handle(int fd, const Behaviour& b);

  std::string socketPath_;
  base::UniqueFd listenFd_;
  base::UniqueFd wakeFd_;  // eventfd that ends the accept loop
  absl::Mutex mu_;
  Behaviour behaviour_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> received_ ABSL_GUARDED_BY(mu_);
  size_t served_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace trevik::testing
