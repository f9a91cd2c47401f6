// An HTTP/1.1 server over cpp-httplib that hands every request to one Handler.
//
// cpp-httplib alone gives each connection a worker thread for as long as the connection
// lives, so clients that trickle their headers, announce a body and never send it, or never
// read a large answer would hold every worker and no one else would be served. Here an event
// loop (one thread, epoll) owns the connections instead: it gathers each request's bytes
// without a thread, hands a complete request to a fixed pool of `Workers`, which runs
// cpp-httplib's parsing and routing on those bytes and gathers the answer in memory, and sends
// the answer without a thread too. A slow client costs a descriptor and its buffers, never a
// worker.
//
// Bounds: a request must arrive whole within ReadTimeout of its first byte, its head within
// MaxHeaderBytes (431 otherwise); an idle keep-alive connection is closed after IdleTimeout;
// an answer must be taken by the client within WriteTimeout; a body larger than MaxBodyBytes
// is answered 413 without reaching the handler (cpp-httplib refuses URL-encoded bodies above
// 8 KiB itself), a chunked one as soon as it grows past the limit; a head that does not say
// unambiguously where its body ends (Content-Length beside Transfer-Encoding, two different
// lengths, a coding other than chunked) is answered 400 and the connection closed, so that no
// bytes the client sends after it can be read as a request of their own; at most
// MaxConnectionsPerAddress are open from one peer address (further ones from it are closed at
// once), except from trusted proxies, whose connections count against the client address
// their requests name (X-Forwarded-For, as ClientAddress reads it) once a request's head has
// come, a request beyond that client's limit being answered 503; at most MaxConnections are
// open in all, and a new one beyond that closes the oldest connection that has not yet sent a
// whole request, so that a client trickling headers from many addresses cannot lock the others
// out (with no such connection, the new one is closed); at most MaxQueued complete requests wait
// for a worker, further ones get 503. A connection holds one request and one answer at a time: a
// client that pipelines requests without reading gets the next answer only once it has taken the
// previous one. Answers of 400 and above that the library makes itself get a plain-text body.
//
// Shutdown closes the listener and the connections no handler is working on, requests stop on
// the token every running handler sees, and waits up to a grace period for the handlers to
// return; Wait then joins the threads.
//
// Thread-safety: Start, Shutdown and Wait are for the owning thread; the handler runs on the
// workers, many at once.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/web/client_ip.h"
#include "internal/web/http.h"

namespace trevik::web {

struct ServerOptions {
  int Workers = 64;
  absl::Duration ReadTimeout = absl::Seconds(30);
  absl::Duration WriteTimeout = absl::Seconds(30);
  absl::Duration IdleTimeout = absl::Seconds(15);
  size_t MaxBodyBytes = 64 * 1024;
  size_t MaxHeaderBytes = 64 * 1024;
  size_t MaxConnections = 1000;
  size_t MaxConnectionsPerAddress = 64;
  // Peers whose connections count against the client address their requests name.
  web::TrustedProxies TrustedProxies;
  size_t MaxQueued = 1024;
  // Requests served on one connection before it is closed.
  size_t KeepAliveMaxCount = 100;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0 picks a free one) and serves on background threads. The error
  // names the address: "listen tcp :9000: address already in use".
  absl::Status Start(const std::string& host, int port);
  int port() const { return port_; }

  // See the file comment. True when every handler returned within `grace`.
  bool Shutdown(absl::Duration grace);
  // Joins the serving threads (after Shutdown); returns the serving error, OK when it ended
  // because of Shutdown.
  absl::Status Wait();

  // Handlers currently running.
  int running() const;

 private:
  class Core;  // cpp-httplib's server, with its sockets handed to the loop
  class Loop;  // the event loop over the connections
  friend class Core;

  void serve(const httplib::Request& req, httplib::Response& res);

  const Handler handler_;
  const ServerOptions options_;
  std::unique_ptr<Core> http_;
  std::shared_ptr<Loop> loop_;
  std::stop_source stop_;
  int port_ = 0;
  std::thread thread_;
  bool stopping_ = false;  // only the owning thread reads and writes it

  mutable absl::Mutex mu_;
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  bool serveFailed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace trevik::web
