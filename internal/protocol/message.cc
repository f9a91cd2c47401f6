#include "internal/protocol/message.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/base/status.h"

namespace trevik::protocol {

const Json* Request::Param(std::string_view key) const {
  if (!Params.is_object()) return nullptr;
  auto it = Params.find(key);
  return it == Params.end() ? nullptr : &*it;
}

std::optional<std::string> Request::StringParam(std::string_view key) const {
  const Json* v = Param(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string generateID() { return generateID(absl::Now()); }

std::string generateID(absl::Time now) {
  absl::TimeZone local = absl::LocalTimeZone();
  return absl::StrCat("req_", absl::FormatTime("%Y%m%d%H%M%S.%E6f", now, local));
}

Request NewRequest(std::string action, Json params) {
  Request r;
  r.ID = generateID();
  r.Action = std::move(action);
  r.Params = std::move(params);
  r.TimeoutMs = kDefaultTimeoutMs;
  return r;
}

Response Success(std::string id, Json result) {
  Response r;
  r.ID = std::move(id);
  r.Status = "success";
  r.Result = std::move(result);
  return r;
}

Response SuccessRecord(std::string id, const OrderedJson& result) {
  Response r;
  r.ID = std::move(id);
  r.Status = "success";
  std::string raw;
  AppendJson(raw, result);
  r.RawResult = std::move(raw);
  return r;
}

Response Failure(std::string id, std::string code, std::string message) {
  Response r;
  r.ID = std::move(id);
  r.Status = "error";
  r.Error = protocol::Error{std::move(code), std::move(message)};
  return r;
}

// --- UTF-8 ------------------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t validSequence(const unsigned char* s, size_t n, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool IsValidUTF8(std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = validSequence(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n;) {
    size_t len = validSequence(s, n, i);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

// --- encoding ---------------------------------------------------------------------------

namespace {

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = validSequence(p, n, i);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        } else {
          out.append(kReplacement);
        }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  // Integral values are written as integers, as every peer expects ("3", not "3.0").
  if (d == std::trunc(d) && std::fabs(d) < 1e21) {
    if (std::fabs(d) < 9.2e18) {
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
      out.append(buf, end);
    } else {
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      out.append(buf, end);
    }
    return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

}  // namespace

namespace {

// Shared by both JSON flavours: objects come out in their own key order (sorted for Json,
// insertion order for OrderedJson).
template <typename J>
void appendValue(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      out.append("null");
      return;
    case J::value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return;
    case J::value_t::number_integer: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
      out.append(buf, end);
      return;
    }
    case J::value_t::number_unsigned: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, end);
      return;
    }
    case J::value_t::number_float:
      appendDouble(out, v.template get<double>());
      return;
    case J::value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      return;
    case J::value_t::binary:
      out.append("null");
      return;
    case J::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case J::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, k);
        out.push_back(':');
        appendValue(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendJson(std::string& out, const Json& v) { appendValue(out, v); }
void AppendJson(std::string& out, const OrderedJson& v) { appendValue(out, v); }

absl::StatusOr<std::string> Encode(const Json& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

absl::StatusOr<std::string> Encode(const Request& r) {
  std::string out;
  out.reserve(64 + r.Action.size());
  out.append("{\"id\":");
  appendString(out, r.ID);
  out.append(",\"action\":");
  appendString(out, r.Action);
  if (!r.TenantID.empty()) {
    out.append(",\"tenant_id\":");
    appendString(out, r.TenantID);
  }
  if (r.Params.is_object() ? !r.Params.empty() : !r.Params.is_null()) {
    out.append(",\"params\":");
    AppendJson(out, r.Params);
  }
  if (r.TimeoutMs != 0) {
    out.append(",\"timeout_ms\":");
    out.append(std::to_string(r.TimeoutMs));
  }
  out.push_back('}');
  return out;
}

absl::StatusOr<std::string> Encode(const Response& r) {
  std::string out;
  out.reserve(64);
  out.append("{\"id\":");
  appendString(out, r.ID);
  out.append(",\"status\":");
  appendString(out, r.Status);
  if (r.RawResult.has_value()) {
    out.append(",\"result\":");
    out.append(*r.RawResult);
  } else if (r.Result.has_value()) {
    out.append(",\"result\":");
    AppendJson(out, *r.Result);
  }
  if (r.Error.has_value()) {
    out.append(",\"error\":{\"code\":");
    appendString(out, r.Error->Code);
    out.append(",\"message\":");
    appendString(out, r.Error->Message);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// --- decoding ---------------------------------------------------------------------------

namespace {

// Every number becomes a double, at any depth: peers send integers and floats alike and
// handlers read them as floating-point values.
void numbersToDoubles(Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      break;
    case Json::value_t::array:
    case Json::value_t::object:
      for (auto& e : v) numbersToDoubles(e);
      break;
    default:
      break;
  }
}

absl::StatusOr<Json> parseDocument(std::string_view body) {
  // Invalid UTF-8 is read as U+FFFD rather than failing the whole document.
  std::string fixed;
  if (!IsValidUTF8(body)) {
    fixed = ToValidUTF8(body);
    body = fixed;
  }
  Json doc = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Parse again with exceptions on to get the parser's own message.
    try {
      Json ignored = Json::parse(body.begin(), body.end());
      (void)ignored;
    } catch (const Json::exception& e) {
      return absl::InvalidArgumentError(e.what());
    }
    return absl::InvalidArgumentError("invalid JSON");
  }
  return doc;
}

const char* typeName(const Json& v) { return v.type_name(); }

absl::Status typeError(std::string_view record, std::string_view key, const Json& v,
                       std::string_view want) {
  return absl::InvalidArgumentError("json: cannot decode " + std::string(typeName(v)) + " into " +
                                    std::string(record) + " field " + std::string(key) +
                                    " of type " + std::string(want));
}

absl::Status stringField(const Json& doc, const char* key, std::string_view record,
                         std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_string()) return typeError(record, key, *it, "string");
  out = it->get<std::string>();
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Request> DecodeRequest(std::string_view body) {
  auto doc = parseDocument(body);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return typeError("Request", "(document)", *doc, "object");
  Request r;
  if (auto s = stringField(*doc, "id", "Request", r.ID); !s.ok()) return s;
  if (auto s = stringField(*doc, "action", "Request", r.Action); !s.ok()) return s;
  if (auto s = stringField(*doc, "tenant_id", "Request", r.TenantID); !s.ok()) return s;
  if (auto it = doc->find("params"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return typeError("Request", "params", *it, "object");
    r.Params = std::move(*it);
    numbersToDoubles(r.Params);
  }
  if (auto it = doc->find("timeout_ms"); it != doc->end() && !it->is_null()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      r.TimeoutMs = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      r.TimeoutMs = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      return typeError("Request", "timeout_ms", *it, "integer");
    }
  }
  return r;
}

absl::StatusOr<Response> DecodeResponse(std::string_view body) {
  auto doc = parseDocument(body);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return typeError("Response", "(document)", *doc, "object");
  Response r;
  if (auto s = stringField(*doc, "id", "Response", r.ID); !s.ok()) return s;
  if (auto s = stringField(*doc, "status", "Response", r.Status); !s.ok()) return s;
  if (auto it = doc->find("result"); it != doc->end() && !it->is_null()) {
    r.Result = std::move(*it);
    numbersToDoubles(*r.Result);
  }
  if (auto it = doc->find("error"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return typeError("Response", "error", *it, "object");
    protocol::Error e;
    if (auto s = stringField(*it, "code", "Error", e.Code); !s.ok()) return s;
    if (auto s = stringField(*it, "message", "Error", e.Message); !s.ok()) return s;
    r.Error = std::move(e);
  }
  return r;
}

// --- framing ----------------------------------------------------------------------------

absl::Status EOFError() { return absl::OutOfRangeError("EOF"); }

bool IsEOF(const absl::Status& s) {
  return s.code() == absl::StatusCode::kOutOfRange && s.message() == "EOF";
}

namespace {
absl::Status timeoutError() { return absl::DeadlineExceededError("i/o timeout"); }
}  // namespace

absl::Status FdStream::WaitFor(short events) {
  for (;;) {
    absl::Duration left = deadline_ - absl::Now();
    if (left <= absl::ZeroDuration()) return timeoutError();
    int ms = static_cast<int>(std::min<int64_t>(absl::ToInt64Milliseconds(left) + 1, INT32_MAX));
    struct pollfd p = {fd_, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return absl::OkStatus();
    if (r < 0 && errno != EINTR) return base::ErrnoStatus(errno, "poll");
  }
}

absl::StatusOr<size_t> FdStream::Read(char* buf, size_t n) {
  const bool timed = deadline_ != absl::InfiniteFuture();
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, timed ? MSG_DONTWAIT : 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto s = WaitFor(POLLIN); !s.ok()) return s;
      continue;
    }
    return base::ErrnoStatus(errno, "read");
  }
}

absl::Status FdStream::Write(const char* buf, size_t n) {
  const bool timed = deadline_ != absl::InfiniteFuture();
  while (n > 0) {
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
    if (r >= 0) {
      buf += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto s = WaitFor(POLLOUT); !s.ok()) return s;
      continue;
    }
    return base::ErrnoStatus(errno, "write");
  }
  return absl::OkStatus();
}

namespace {
// Reads exactly n bytes: EOF before the first byte is a plain end of stream, after it an
// "unexpected EOF".
absl::Status readFull(ByteStream& stream, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = stream.Read(buf + got, n - got);
    if (!r.ok()) return r.status();
    if (*r == 0) return got == 0 ? EOFError() : absl::DataLossError("unexpected EOF");
    got += *r;
  }
  return absl::OkStatus();
}
}  // namespace

absl::StatusOr<std::string> readMessage(ByteStream& stream) {
  unsigned char header[4];
  if (auto s = readFull(stream, reinterpret_cast<char*>(header), 4); !s.ok()) return s;
  uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
               (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (n == 0 || n > kMaxMessageSize) {
    return absl::InvalidArgumentError(absl::StrCat("invalid message length: ", n));
  }
  std::string body;
  body.resize(n);
  if (auto s = readFull(stream, body.data(), n); !s.ok()) return s;
  return body;
}

absl::Status writeMessage(ByteStream& stream, std::string_view body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  unsigned char header[4] = {static_cast<unsigned char>(n >> 24),
                             static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  if (auto s = stream.Write(reinterpret_cast<const char*>(header), 4); !s.ok()) return s;
  return stream.Write(body.data(), body.size());
}

absl::Status writeResponse(ByteStream& stream, const Response& resp) {
  auto body = Encode(resp);
  if (!body.ok()) return body.status();
  return writeMessage(stream, *body);
}

}  // namespace trevik::protocol
