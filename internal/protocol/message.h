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
#include "internal/protocol/framing.h"
#include "internal/protocol/utf8.h"

namespace trevik::protocol {

using Json = nlohmann::json;
// For results that are records: keys are written in the order they were added, as a record's
// fields are declared, instead of ascending.
using OrderedJson = nlohmann::ordered_json;

inline constexpr int64_t kDefaultTimeoutMs = 5000;
// Deepest nesting of arrays and objects a decoder accepts, the document itself counting as
// one level; deeper input is a decoding error.
inline constexpr int kMaxNestingDepth = 512;

struct Request {
  std::string ID;
  std::string Action;
  std::string TenantID;
  // A JSON object (map text -> value, keys ascending) or null for no parameters. Every number
  // inside, at any depth, is a double once decoded (handlers convert where they need integers).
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
  // Decoded integers stay 64-bit integers (ids above 2^53 arrive exact); other numbers are
  // doubles.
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
// The answer that replaces a response whose encoding (`bytes` long) would not fit a frame:
// RESPONSE_TOO_LARGE, "result of N bytes exceeds the 10 MiB frame limit".
Response TooLargeFailure(std::string id, size_t bytes);

// JSON encodings. Records keep their field order; map keys come out ascending; strings are
// UTF-8 with invalid sequences replaced by U+FFFD; integral numbers are written without ".0".
absl::StatusOr<std::string> Encode(const Request& req);
absl::StatusOr<std::string> Encode(const Response& resp);
absl::StatusOr<std::string> Encode(const Json& value);
// Appends the compact encoding of `value` to `out` (never fails).
void AppendJson(std::string& out, const Json& value);
void AppendJson(std::string& out, const OrderedJson& value);
// Appends `s` as a JSON string: what AppendJson writes for Json(std::string(s)), without the
// copy.
void AppendJsonString(std::string& out, std::string_view s);

// Strict decoding: anything after the one top-level value, a field of the wrong JSON type, or
// nesting deeper than kMaxNestingDepth makes the whole document undecodable. The error message
// is the decoder's own text. Neither decoder recurses over the input.
absl::StatusOr<Request> DecodeRequest(std::string_view body);
// The general decoder DecodeRequest falls back on when a request is not a flat object of
// plain values: the same results for every input (for tests and the fuzz target).
absl::StatusOr<Request> DecodeRequestInFull(std::string_view body);
absl::StatusOr<Response> DecodeResponse(std::string_view body);
// The same for answers: DecodeResponse reads plain documents itself and falls back on this.
absl::StatusOr<Response> DecodeResponseInFull(std::string_view body);

}  // namespace trevik::protocol
