// The wire format shared by every trevik program and the outside services they call:
// a frame is a 4-byte big-endian length N (1 <= N <= 10 MiB) followed by N bytes of one JSON
// document, a Request going one way and a Response coming back on the same connection.
//
// Records are plain values; the codecs are pure functions and safe to call from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace trevik::protocol {

using Json = nlohmann::json;
// For results that are records: keys are written in the order they were added, as a record's
// fields are declared, instead of ascending.
using OrderedJson = nlohmann::ordered_json;

// Largest body a reader accepts (inclusive).
inline constexpr uint32_t kMaxMessageSize = 10 * 1024 * 1024;
inline constexpr int64_t kDefaultTimeoutMs = 5000;

struct Request {
  std::string ID;
  std::string Action;
  std::string TenantID;
  // A JSON object (map text -> value, keys ascending) or null for no parameters. Every number
  // inside, at any depth, is a double once decoded.
  Json Params;
  int64_t TimeoutMs = 0;

  // The parameter `key`, or nullptr when absent or when there are no parameters.
  const Json* Param(std::string_view key) const;
  // The parameter `key` when it is a JSON string; nullopt otherwise.
  std::optional<std::string> StringParam(std::string_view key) const;
};

struct Error {
  std::string Code;
  std::string Message;
};

struct Response {
  std::string ID;
  std::string Status;  // "success" or "error"
  std::optional<Json> Result;
  // A result already encoded as JSON, written as it stands (takes precedence over Result).
  // Never set by decoding: a decoded response always carries Result.
  std::optional<std::string> RawResult;
  std::optional<protocol::Error> Error;

  bool ok() const { return Status == "success"; }
};

// "req_" + local time as YYYYMMDDhhmmss + "." + six digits of microseconds.
std::string generateID();
std::string generateID(absl::Time now);

// ID from generateID, TimeoutMs 5000, TenantID empty.
Request NewRequest(std::string action, Json params = Json());
Response Success(std::string id, Json result);
// Success whose result keeps the key order of `result` (records with declared field order).
Response SuccessRecord(std::string id, const OrderedJson& result);
Response Failure(std::string id, std::string code, std::string message);

// JSON encodings. Records keep their field order; map keys come out ascending; strings are
// UTF-8 with invalid sequences replaced by U+FFFD; integral numbers are written without ".0".
absl::StatusOr<std::string> Encode(const Request& req);
absl::StatusOr<std::string> Encode(const Response& resp);
absl::StatusOr<std::string> Encode(const Json& value);
// Appends the compact encoding of `value` to `out` (never fails).
void AppendJson(std::string& out, const Json& value);
void AppendJson(std::string& out, const OrderedJson& value);

// Strict decoding: anything after the one top-level value, or a field of the wrong JSON type,
// makes the whole document undecodable. The error message is the decoder's own text.
absl::StatusOr<Request> DecodeRequest(std::string_view body);
absl::StatusOr<Response> DecodeResponse(std::string_view body);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string ToValidUTF8(std::string_view text);
bool IsValidUTF8(std::string_view text);

// --- framing over a byte stream ---------------------------------------------------------

// A blocking byte stream. Read returns the number of bytes read, 0 at the end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual absl::StatusOr<size_t> Read(char* buf, size_t n) = 0;
  // Writes all n bytes or fails.
  virtual absl::Status Write(const char* buf, size_t n) = 0;
};

// A stream over a connected socket. With a deadline, every read and write fails with
// "i/o timeout" once it has passed.
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd, absl::Time deadline = absl::InfiniteFuture())
      : fd_(fd), deadline_(deadline) {}
  void SetDeadline(absl::Time deadline) { deadline_ = deadline; }
  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  absl::Status Write(const char* buf, size_t n) override;

 private:
  absl::Status WaitFor(short events);
  int fd_;
  absl::Time deadline_;
};

// Plain end of stream before the first byte of a header or body.
absl::Status EOFError();
bool IsEOF(const absl::Status& s);

// Reads one frame's body. Errors: the stream's own, "unexpected EOF", EOFError(), or
// "invalid message length: N".
absl::StatusOr<std::string> readMessage(ByteStream& stream);
// Writes header and body as two writes; no limit check.
absl::Status writeMessage(ByteStream& stream, std::string_view body);
absl::Status writeResponse(ByteStream& stream, const Response& resp);

}  // namespace trevik::protocol
