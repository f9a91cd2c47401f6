// Calling another service: a Client is one connection carrying one exchange at a time; a Pool
// hands out idle clients, connects new ones when none is idle and keeps at most maxSize idle
// ones. Pool is safe for concurrent use and never blocks on other callers; a Client serialises
// its own calls.
//
// Every call is bounded by the earlier of the request's timeout_ms (0 = 5 s) and the context's
// deadline, and ends early when the context's stop token is stopped.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "internal/base/context.h"
#include "internal/base/unique_fd.h"
#include "internal/protocol/message.h"

namespace trevik::protocol {

class Client {
 public:
  explicit Client(std::string socketPath);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "dial <path>: <cause>" on failure; success at once when already connected.
  absl::Status Connect();
  absl::Status Close();
  // Transport and encoding failures only: a Response whose Status is "error" is a success.
  // A context already done fails at once ("cancelled", "deadline exceeded") and keeps the
  // connection; a stop during the exchange fails it with "write request: cancelled" or
  // "read response: cancelled" and drops the connection, as a time-out does ("i/o timeout").
  absl::StatusOr<Response> Call(const base::Context& ctx, const Request& req);
  bool connected();

 private:
  const std::string socketPath_;
  absl::Mutex mu_;  // held by Connect, Close and for the whole of Call
  base::UniqueFd fd_ ABSL_GUARDED_BY(mu_);
};

std::unique_ptr<Client> NewClient(std::string socketPath);

class Pool {
 public:
  Pool(std::string socketPath, size_t maxSize);
  ~Pool();

  absl::StatusOr<std::unique_ptr<Client>> Get();
  void Put(std::unique_ptr<Client> client);
  absl::StatusOr<Response> Call(const base::Context& ctx, const Request& req);
  // Closes the idle clients; the pool keeps serving calls without queueing any more.
  void Close();

  const std::string& socketPath() const { return socketPath_; }
  size_t idleCount();

 private:
  const std::string socketPath_;
  const size_t maxSize_;
  absl::Mutex mu_;
  std::deque<std::unique_ptr<Client>> clients_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

std::shared_ptr<Pool> NewPool(std::string socketPath, size_t size);

}  // namespace trevik::protocol
