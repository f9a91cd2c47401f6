#include "internal/web/server.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "internal/base/log.h"

namespace trevik::web {
namespace {

std::chrono::microseconds Micros(absl::Duration d) {
  return std::chrono::microseconds(absl::ToInt64Microseconds(d));
}

}  // namespace

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {
  int workers = options_.workers > 0 ? options_.workers : 1;
  http_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  http_.set_read_timeout(Micros(options_.readTimeout));
  http_.set_write_timeout(Micros(options_.writeTimeout));
  http_.set_keep_alive_timeout(std::max<time_t>(1, absl::ToInt64Seconds(options_.idleTimeout)));
  http_.set_keep_alive_max_count(options_.keepAliveMaxCount);
  http_.set_payload_max_length(options_.maxBodyBytes);
  // The library writes an answer's head and body separately: with Nagle's algorithm the body
  // waits for the peer's delayed acknowledgement of the head, 40 ms on every keep-alive answer.
  http_.set_tcp_nodelay(true);
  // Every method reaches the one handler, which routes itself (and answers 405 itself).
  // The pattern must match every decoded path, line breaks included ('.' would not).
  auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  const char* any = "[\\s\\S]*";
  http_.Get(any, handle);
  http_.Post(any, handle);
  http_.Put(any, handle);
  http_.Patch(any, handle);
  http_.Delete(any, handle);
  http_.Options(any, handle);
  // Answers the library makes on its own (400, 413, 414, ...) come with an empty body.
  http_.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string text(StatusText(res.status));
        if (res.status == 404) text = "404 page not found";
        if (text.empty()) text = absl::StrCat("status ", res.status);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(text + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        TLOG("[web] handler failed on {} {}: {}", req.method, req.path, what);
        res.status = 500;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content("Internal Server Error\n", "text/plain; charset=utf-8");
      });
}

Server::~Server() {
  if (thread_.joinable()) {
    Shutdown(absl::Seconds(5));
    Wait().IgnoreError();
  }
}

void Server::serve(const httplib::Request& req, httplib::Response& res) {
  {
    absl::MutexLock l(&mu_);
    running_++;
  }
  Request r(req, stop_.get_token());
  Response w(res);
  handler_(r, w);
  absl::MutexLock l(&mu_);
  running_--;
}

absl::Status Server::Start(const std::string& host, int port) {
  std::string addr = absl::StrCat(host, ":", port);
  int bound;
  if (port == 0) {
    bound = http_.bind_to_any_port(host.empty() ? "0.0.0.0" : host);
  } else {
    bound = http_.bind_to_port(host.empty() ? "0.0.0.0" : host, port) ? port : -1;
  }
  if (bound < 0) {
    int err = errno;
    return absl::UnavailableError(
        absl::StrCat("listen tcp ", addr, ": ", err != 0 ? strerror(err) : "bind failed"));
  }
  port_ = bound;
  thread_ = std::thread([this] {
    bool ok = http_.listen_after_bind();
    absl::MutexLock l(&mu_);
    serveFailed_ = !ok;
  });
  return absl::OkStatus();
}

bool Server::Shutdown(absl::Duration grace) {
  stopping_ = true;
  http_.stop();
  stop_.request_stop();
  absl::MutexLock l(&mu_);
  auto idle = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return running_ == 0; };
  return mu_.AwaitWithTimeout(absl::Condition(&idle), grace);
}

absl::Status Server::Wait() {
  if (thread_.joinable()) thread_.join();
  absl::MutexLock l(&mu_);
  if (serveFailed_ && !stopping_) return absl::UnavailableError("serve failed");
  return absl::OkStatus();
}

int Server::running() const {
  absl::MutexLock l(&mu_);
  return running_;
}

}  // namespace trevik::web
