// Fuzz target: a byte stream read as frames (inputs up to the frame limit), each body decoded
// as a request and as a response. Every record that decodes must encode again and decode to
// the same record (the wire form is stable), the quick reader of flat requests must agree with
// the full decoder on every body, and no input, however deep, may crash, hang or leak.
//
// An input starting with "\xffL" and a byte n stands for one frame at the limit without a
// 10 MiB seed: its body is the rest of the input repeated to kMaxMessageSize + 1 - n bytes
// (n = 0 announces one byte too many, which must be refused unread).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/check.h"
#include "internal/protocol/message.h"

namespace {

class BytesStream : public trevik::protocol::ByteStream {
 public:
  BytesStream(const uint8_t* data, size_t size, size_t chunk = 7)
      : data_(data), size_(size), chunk_(chunk) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // Odd-sized chunks so that partial reads of headers and bodies are covered.
    size_t k = std::min({n, size_ - pos_, size_t{1} + (pos_ % chunk_)});
    std::copy_n(data_ + pos_, k, buf);
    pos_ += k;
    return k;
  }
  absl::Status Write(const char*, size_t) override { return absl::OkStatus(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

using trevik::fuzz::Check;

// DecodeRequest (which reads flat requests itself) and the full decoder give the same answer.
void checkAgrees(std::string_view body) {
  using namespace trevik::protocol;
  const auto quick = DecodeRequest(body);
  const auto full = DecodeRequestInFull(body);
  const std::string shown(body.substr(0, 2000));
  Check(quick.ok() == full.ok(), "the flat reader and the full decoder agree on validity", shown);
  if (!quick.ok()) {
    Check(quick.status() == full.status(), "the flat reader and the full decoder say the same",
          shown);
    return;
  }
  Check(quick->ID == full->ID && quick->Action == full->Action &&
            quick->TenantID == full->TenantID && quick->TimeoutMs == full->TimeoutMs &&
            quick->Params == full->Params,
        "the flat reader and the full decoder read the same request", shown);
}

}  // namespace

// One frame of (about) the largest size, read and decoded.
void bigFrame(const uint8_t* data, size_t size) {
  using namespace trevik::protocol;
  const uint32_t length = kMaxMessageSize + 1 - data[2];
  std::string frame(kFrameHeaderSize, '\0');
  PutFrameHeader(reinterpret_cast<unsigned char*>(frame.data()), length);
  const std::string_view unit =
      size > 3 ? std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3) : "[";
  frame.reserve(kFrameHeaderSize + length);
  while (frame.size() < kFrameHeaderSize + length) {
    frame.append(unit.substr(0, kFrameHeaderSize + length - frame.size()));
  }
  BytesStream stream(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), 65536);
  auto body = readMessage(stream);
  if (length > kMaxMessageSize) {
    Check(!body.ok() &&
              body.status().message() == "invalid message length: " + std::to_string(length),
          "a frame above the limit is refused", body.status().ToString());
    return;
  }
  Check(body.ok() && body->size() == length, "a frame at the limit is read whole",
        body.status().ToString());
  auto req = DecodeRequest(*body);
  if (!req.ok()) Check(!req.status().message().empty(), "a refused request says why");
  auto resp = DecodeResponse(*body);
  if (!resp.ok()) Check(!resp.status().message().empty(), "a refused response says why");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevik::protocol;
  if (size >= 3 && data[0] == 0xff && data[1] == 'L') {
    bigFrame(data, size);
    return 0;
  }
  BytesStream stream(data, size);
  for (int frames = 0; frames < 64; ++frames) {
    auto body = readMessage(stream);
    if (!body.ok()) break;
    Check(!body->empty() && body->size() <= kMaxMessageSize, "a frame's body is within the limit");
    // The same body read as a response: integers stay exact through a round trip.
    if (auto resp = DecodeResponse(*body); resp.ok() && resp->Result.has_value()) {
      std::string once, twice;
      AppendJson(once, *resp->Result);
      auto again = DecodeResponse(R"({"result":)" + once + "}");
      Check(again.ok(), "a response's result encodes and decodes", once);
      AppendJson(twice, *again->Result);
      Check(once == twice, "a response's result survives", once + "\n" + twice);
    }
    checkAgrees(*body);
    auto req = DecodeRequest(*body);
    if (!req.ok()) {
      Check(!req.status().message().empty(), "a refused request says why");
      continue;
    }
    auto encoded = Encode(*req);
    Check(encoded.ok(), "a decoded request encodes");
    Check(IsValidUTF8(*encoded), "the encoding is valid UTF-8", *encoded);
    auto again = DecodeRequest(*encoded);
    Check(again.ok(), "the encoding decodes", *encoded);
    Check(again->ID == req->ID && again->Action == req->Action &&
              again->TenantID == req->TenantID && again->TimeoutMs == req->TimeoutMs,
          "the request's fields survive", *encoded);
    // Params compare by their canonical encoding (numbers are doubles on both sides); an empty
    // object and null both mean "no parameters", and the encoder writes neither.
    auto canonical = [](const Json& params) {
      std::string out;
      AppendJson(out, params.is_object() && params.empty() ? Json() : params);
      return out;
    };
    const std::string a = canonical(req->Params), b = canonical(again->Params);
    Check(a == b, "the params survive", a + "\n" + b);
  }
  return 0;
}
