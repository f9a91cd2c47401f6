/*
 * Wraps one httplib request and response by reference and adds parsing, middleware chaining,
 * refusals and redirects. The query string is parsed on demand, either by query() or by ParseForm,
 * and both keep the result in query_; body fields live in postForm_ and exist only after
 * ParseForm. On the response side everything goes straight into the httplib object, whose body is
 * a buffer, so status, headers and body can be set in any order before the handler returns.
 */
#include "internal/web/http.h"

#include <httplib.h>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"

namespace trevik::web {
namespace {

// Strips spaces and tabs only. The result is a view into the same text, so it is valid no longer
// than the text behind s.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Keeps a reference to raw, not a copy, so raw must outlive this Request.
Request::Request(const httplib::Request& raw, std::stop_token stop)
    : raw_(raw), stop_(std::move(stop)) {}

const std::string& Request::method() const { return raw_.method; }
const std::string& Request::path() const { return raw_.path; }

std::string Request::rawQuery() const {
  size_t q = raw_.target.find('?');
  if (q == std::string::npos) return "";
  size_t end = raw_.target.find('#', q);
  // For "/a?x=1#f", q is 2 and end is 6, so 3 characters from index 3 are taken: "x=1".
  return raw_.target.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
}

std::string Request::Header(std::string_view name) const {
  return raw_.get_header_value(std::string(name));
}

std::vector<std::string> Request::Headers(std::string_view name) const {
  std::vector<std::string> out;
  std::string key(name);
  size_t n = raw_.get_header_value_count(key);
  for (size_t i = 0; i < n; i++) out.push_back(raw_.get_header_value(key, i));
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Without this an empty name would match a piece such as "=v", whose part before '=' is empty.
  if (name.empty()) return std::nullopt;
  for (const std::string& header : Headers("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view piece = trim(rest.substr(0, semi));
      // Moves past the piece before it is examined, so the continue below cannot loop on the same
      // piece. After the last piece rest is empty and the loop ends.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos || trim(piece.substr(0, eq)) != name) continue;
      std::string_view value = trim(piece.substr(eq + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one:
      // "ab" in quotes gives ab, a single quote stays as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

const std::string& Request::remoteAddr() const { return raw_.remote_addr; }
const std::string& Request::body() const { return raw_.body; }

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  pathValues_[std::move(name)] = std::move(value);
}

const Values& Request::query() const {
  if (!queryParsed_) {
    // Set before parsing, so a malformed query is tried once here and query_ then stays empty.
    queryParsed_ = true;
    auto parsed = ParseQuery(rawQuery());
    if (parsed.ok()) query_ = std::move(*parsed);
  }
  return query_;
}

std::string Request::Query(std::string_view name) const { return FirstValue(query(), name); }

// The flag is set before any work and the outcome is kept in formStatus_, so a second call returns
// the stored status without parsing. A bad query string ends the call before the body is looked
// at, leaving postForm_ empty.
absl::Status Request::ParseForm() {
  if (formParsed_) return formStatus_;
  formParsed_ = true;
  auto q = ParseQuery(rawQuery());
  if (!q.ok()) {
    formStatus_ = q.status();
    return formStatus_;
  }
  query_ = std::move(*q);
  // Marks the query as parsed for query() too, so later Query and FormValue calls reuse this
  // result.
  queryParsed_ = true;
  std::string type = absl::AsciiStrToLower(Header("Content-Type"));
  // A prefix test, because parameters such as "; charset=utf-8" may follow the type. A body of
  // another type is left unread and is no error.
  if (absl::StartsWith(type, "application/x-www-form-urlencoded")) {
    auto body = ParseQuery(raw_.body);
    if (!body.ok()) {
      formStatus_ = body.status();
      return formStatus_;
    }
    postForm_ = std::move(*body);
  }
  return formStatus_;
}

std::string Request::PostFormValue(std::string_view name) const {
  return FirstValue(postForm_, name);
}

std::vector<std::string> Request::PostFormValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : postForm_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string Request::FormValue(std::string_view name) const {
  // Presence is checked apart from the value, since "" from FirstValue could mean either an absent
  // name or a field sent empty.
  if (HasValue(postForm_, name)) return FirstValue(postForm_, name);
  return FirstValue(query(), name);
}

Response::Response(httplib::Response& raw) : raw_(raw) {
  // httplib uses -1 for a status not yet set; turning it into 200 here lets status() give a real
  // code before the handler has chosen one.
  if (raw_.status == -1) raw_.status = 200;
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  raw_.set_header(name, value);
}

void Response::AddHeader(const std::string& name, const std::string& value) {
  // The header map is a multimap, so emplace keeps earlier values of the same name, as several
  // Set-Cookie headers need.
  raw_.headers.emplace(name, value);
}

bool Response::HasHeader(const std::string& name) const { return raw_.has_header(name); }

void Response::WriteHeader(int status) { raw_.status = status; }

void Response::Write(std::string_view bytes) { raw_.body.append(bytes); }

void Response::Send(int status, const std::string& contentType, std::string body) {
  raw_.status = status;
  raw_.set_header("Content-Type", contentType);
  raw_.body = std::move(body);
}

int Response::status() const { return raw_.status; }

Handler Chain(Handler handler, const std::vector<Middleware>& middleware) {
  // Wraps from the back: the last middleware takes the handler first, and the first one listed
  // ends up outermost. An empty list returns the handler unchanged.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(handler);
  return handler;
}

void Error(Response& w, int status, std::string_view message) {
  // Taking the writer empties the slot in w before the call, so an Error raised inside the writer
  // falls through to PlainError instead of recursing.
  if (Response::ErrorWriter writer = w.TakeErrorWriter()) {
    writer(w, status, message);
    return;
  }
  PlainError(w, status, message);
}

void PlainError(Response& w, int status, std::string_view message) {
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // Send assigns the whole body, so anything a handler had already written is dropped from the
  // refusal.
  w.Send(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

void Redirect(Response& w, std::string_view target, int status, std::string_view root) {
  // Escaping comes first so that IsBelow judges the exact text that goes into Location.
  std::string location = EscapeTarget(target);
  if (!IsBelow(location, root)) location = std::string(root) + "/";
  w.SetHeader("Location", location);
  w.WriteHeader(status);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace trevik::web
