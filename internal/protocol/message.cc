/*
 * Builds the requests and responses that the codecs turn into JSON, and looks up parameters in a
 * request. The response builders pair a status text with either a result or an error, and
 * TooLargeFailure goes through Failure.
 */
#include "internal/protocol/message.h"

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/protocol/codes.h"

namespace trevik::protocol {

const Json* Request::Param(std::string_view key) const {
  // Null Params, the state for no parameters, also ends here.
  if (!Params.is_object()) return nullptr;
  auto it = Params.find(key);
  // The pointer aims into Params, so it is valid only while that entry stays in place.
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
  // %E6f pads to six digits: 42 microseconds gives ".000042".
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
  // Encoded here because converting to Json for Result would sort the keys.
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

Response TooLargeFailure(std::string id, size_t bytes) {
  return Failure(std::move(id), codes::kResponseTooLarge,
                 absl::StrCat("result of ", bytes, " bytes exceeds the 10 MiB frame limit"));
}

}  // namespace trevik::protocol
