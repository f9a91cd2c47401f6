// The request and response types that handlers and middleware of the console see, over
// cpp-httplib's own. A Request carries what the router found (path values) and what
// middleware learnt (typed context values), plus the stop token of the server's shutdown.
//
// A Request and its Response belong to the one thread that handles the request; neither is
// shared.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/web/url.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace trevik::web {

// A key for a context value of type T. Its identity is its address, so a key defined in one
// component (a file-local constant) cannot collide with anyone else's.
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Request {
 public:
  Request(const httplib::Request& raw, std::stop_token stop);

  const std::string& method() const;
  // The decoded path, as the router matches it.
  const std::string& path() const;
  // The query text as sent (after '?', before '#'), still encoded.
  std::string rawQuery() const;
  // The first value of a header, "" when absent. Names are case-insensitive.
  std::string Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> Headers(std::string_view name) const;
  // The value of the first cookie named `name` across the Cookie headers; nullopt when none.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The connection's peer address without port, as the socket reports it ("127.0.0.1",
  // "::1").
  const std::string& remoteAddr() const;
  const std::string& body() const;

  // Values of `{name}` segments, set by the router.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first value of a query parameter; a malformed query string reads as empty.
  std::string Query(std::string_view name) const;
  // Reads the query string and, for a body of type application/x-www-form-urlencoded, the
  // body. Idempotent; the first error is returned again.
  absl::Status ParseForm();
  // After ParseForm: the body's value of `name`, "" when absent.
  std::string PostFormValue(std::string_view name) const;
  // After ParseForm: every value of `name` in the body, in order (checkbox lists).
  std::vector<std::string> PostFormValues(std::string_view name) const;
  // After ParseForm: the body's value of `name` when present, else the query string's.
  std::string FormValue(std::string_view name) const;

  // Requested when the server shuts down: long handlers stop early.
  std::stop_token stop_token() const { return stop_; }
  // A context with no deadline of its own that the server's shutdown stops, for the calls a
  // handler makes: each is bounded by its own deadline, and a client going away does not cut
  // it short.
  base::Context StopContext() const {
    return base::Context::WithDeadline(absl::InfiniteFuture(), stop_);
  }

  template <typename T>
  void SetValue(const ContextKey<T>& key, std::shared_ptr<const T> value) {
    values_[&key] = std::move(value);
  }
  // Null when the key was never set.
  template <typename T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const {
    auto it = values_.find(&key);
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<const T>(it->second);
  }

  const httplib::Request& raw() const { return raw_; }

 private:
  const Values& query() const;

  const httplib::Request& raw_;
  std::stop_token stop_;
  std::map<std::string, std::string, std::less<>> pathValues_;
  std::map<const void*, std::shared_ptr<const void>> values_;
  mutable bool queryParsed_ = false;
  mutable Values query_;
  bool formParsed_ = false;
  absl::Status formStatus_;
  Values postForm_;
};

class Response {
 public:
  explicit Response(httplib::Response& raw);

  // Replaces any earlier value of the header.
  void SetHeader(const std::string& name, const std::string& value);
  void AddHeader(const std::string& name, const std::string& value);
  bool HasHeader(const std::string& name) const;
  void WriteHeader(int status);
  void Write(std::string_view bytes);
  // Status, content type and whole body at once.
  void Send(int status, const std::string& contentType, std::string body);
  // 200 until a status is given.
  int status() const;

  // How Error answers on this response. Without one, Error sends its plain-text refusal; a
  // program may set a page of its own for some requests (the console does for browser
  // navigations). The writer is used once: an Error inside it is the plain refusal.
  using ErrorWriter = std::function<void(Response& w, int status, std::string_view message)>;
  void SetErrorWriter(ErrorWriter writer) { errorWriter_ = std::move(writer); }
  ErrorWriter TakeErrorWriter() { return std::exchange(errorWriter_, nullptr); }

  httplib::Response& raw() { return raw_; }

 private:
  httplib::Response& raw_;
  ErrorWriter errorWriter_;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// Chain(h, {a, b}) runs a, then b, then h: a(b(h)).
Handler Chain(Handler handler, const std::vector<Middleware>& middleware);

// A refusal: the response's error writer when it has one, otherwise PlainError.
void Error(Response& w, int status, std::string_view message);
// The message and a line break, text/plain; charset=utf-8, nosniff.
void PlainError(Response& w, int status, std::string_view message);

// A redirect with `status` (303, 301) to a target below `root`: unsafe bytes are
// percent-encoded (non-ASCII as its UTF-8 bytes, CR and LF included) and a target that would
// leave `root` ("//host", "/\host", "https://…") is replaced by `root` + "/".
void Redirect(Response& w, std::string_view target, int status, std::string_view root);

// The reason phrase of a status code ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace trevik::web
