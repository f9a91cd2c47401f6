// Fuzz target: one frame body read as a Response, as every client reads a service's answer.
// A body that decodes must encode again (the encoding is valid UTF-8 and fits what was read)
// and decode to the same record: same id, status and error, and a result whose canonical
// encoding is unchanged, so integers beyond 2^53 and nested values survive the round trip.
// Deep, huge and malformed bodies must fail cleanly with a message, and the quick reader of
// plain answers must give what the full decoder gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/protocol/message.h"

using trevik::fuzz::Check;

namespace {

// Same value and same JSON types throughout (Json's == takes 0 and 0u as equal).
bool sameDocument(const trevik::protocol::Json& a, const trevik::protocol::Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if ((a.is_object() && i.key() != j.key()) || !sameDocument(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevik::protocol;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<Response> resp = DecodeResponse(body);
  // The quick reader of plain answers and the full decoder agree on every body.
  absl::StatusOr<Response> full = DecodeResponseInFull(body);
  const std::string shown(body.substr(0, 2000));
  Check(resp.ok() == full.ok(), "the plain reader and the full decoder agree on validity", shown);
  if (!resp.ok()) {
    Check(resp.status() == full.status(), "the plain reader and the full decoder say the same",
          shown);
  } else {
    Check(resp->ID == full->ID && resp->Status == full->Status &&
              resp->Error.has_value() == full->Error.has_value() &&
              (!resp->Error || (resp->Error->Code == full->Error->Code &&
                                resp->Error->Message == full->Error->Message)) &&
              resp->Result.has_value() == full->Result.has_value() &&
              (!resp->Result || sameDocument(*resp->Result, *full->Result)),
          "the plain reader and the full decoder read the same answer", shown);
  }
  if (!resp.ok()) {
    Check(!resp.status().message().empty(), "a refused response says why");
    return 0;
  }
  Check(!resp->RawResult.has_value(), "a decoded response carries no raw result");
  absl::StatusOr<std::string> encoded = Encode(*resp);
  Check(encoded.ok(), "a decoded response encodes");
  Check(IsValidUTF8(*encoded), "the encoding is valid UTF-8", *encoded);
  absl::StatusOr<Response> again = DecodeResponse(*encoded);
  Check(again.ok(), "the encoding decodes", *encoded);
  Check(again->ID == resp->ID && again->Status == resp->Status && again->ok() == resp->ok(),
        "id and status survive", *encoded);
  Check(again->Error.has_value() == resp->Error.has_value(), "the error survives", *encoded);
  if (resp->Error) {
    Check(again->Error->Code == resp->Error->Code && again->Error->Message == resp->Error->Message,
          "the error's code and message survive", *encoded);
  }
  Check(again->Result.has_value() == resp->Result.has_value(), "a result stays present or absent",
        *encoded);
  if (resp->Result) {
    std::string a, b;
    AppendJson(a, *resp->Result);
    AppendJson(b, *again->Result);
    Check(a == b, "the result survives", a + "\n" + b);
  }
  // The canonical form is a fixed point: encoding the re-decoded record changes nothing.
  absl::StatusOr<std::string> twice = Encode(*again);
  Check(twice.ok() && *twice == *encoded, "encoding is stable", *encoded);
  return 0;
}
