// An HTTP/1.1 server over cpp-httplib that hands every request to one Handler.
//
// Bounds: each read from a client waits at most readTimeout, an idle keep-alive connection is
// closed after idleTimeout, a body larger than maxBodyBytes is answered 413 without reaching
// the handler (cpp-httplib refuses URL-encoded bodies above 8 KiB itself), and a fixed pool
// of `workers` threads serves the connections, so a few slow clients hold a few workers and
// no more. Answers of 400 and above that the library makes itself get a plain-text body.
//
// Shutdown closes the listener, requests stop on the token every running handler sees, and
// waits up to a grace period for the handlers to return; Wait then joins the serving thread.
//
// Thread-safety: Start, Shutdown and Wait are for the owning thread; the handler runs on the
// workers, many at once.
#pragma once

#include <httplib.h>

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/web/http.h"

namespace trevik::web {

struct ServerOptions {
  int workers = 64;
  absl::Duration readTimeout = absl::Seconds(30);
  absl::Duration writeTimeout = absl::Seconds(30);
  absl::Duration idleTimeout = absl::Seconds(15);
  size_t maxBodyBytes = 64 * 1024;
  // Requests served on one connection before it is closed.
  size_t keepAliveMaxCount = 100;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0 picks a free one) and serves on a background thread. The error
  // names the address: "listen tcp :9000: address already in use".
  absl::Status Start(const std::string& host, int port);
  int port() const { return port_; }

  // See the file comment. True when every handler returned within `grace`.
  bool Shutdown(absl::Duration grace);
  // Joins the serving thread (after Shutdown); returns the serving error, OK when it ended
  // because of Shutdown.
  absl::Status Wait();

  // Handlers currently running.
  int running() const;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);

  const Handler handler_;
  const ServerOptions options_;
  httplib::Server http_;
  std::stop_source stop_;
  int port_ = 0;
  std::thread thread_;
  bool stopping_ = false;  // only the owning thread reads and writes it

  mutable absl::Mutex mu_;
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  bool serveFailed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace trevik::web
