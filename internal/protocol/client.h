// Calling another service: a Client is one connection carrying one exchange at a time with a
// deadline taken from the request's timeout_ms; a Pool hands out idle clients, connects new
// ones when none is idle and keeps at most maxSize idle ones. Pool is safe for concurrent use
// and never blocks on other callers.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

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
  // The context is accepted and not consulted; the only limit is req.TimeoutMs (0 = 5 s).
  absl::StatusOr<Response> Call(std::stop_token ctx, const Request& req);
  bool connected();

 private:
  const std::string socketPath_;
  std::mutex mu_;  // held by Connect, Close and for the whole of Call
  int fd_ = -1;
};

std::unique_ptr<Client> NewClient(std::string socketPath);

class Pool {
 public:
  Pool(std::string socketPath, size_t maxSize);
  ~Pool();

  absl::StatusOr<std::unique_ptr<Client>> Get();
  void Put(std::unique_ptr<Client> client);
  absl::StatusOr<Response> Call(std::stop_token ctx, const Request& req);
  // Closes the idle clients; the pool keeps serving calls without queueing any more.
  void Close();

  const std::string& socketPath() const { return socketPath_; }
  size_t idleCount();

 private:
  const std::string socketPath_;
  const size_t maxSize_;
  std::mutex mu_;  // guards clients_ and closed_
  std::deque<std::unique_ptr<Client>> clients_;
  bool closed_ = false;
};

std::shared_ptr<Pool> NewPool(std::string socketPath, size_t size);

}  // namespace trevik::protocol
