// Frames over a byte stream: a 4-byte big-endian length N (1 <= N <= kMaxMessageSize) and N
// bytes of body. Used blocking by the client (with a deadline) and by tests; the server reads
// frames from its own non-blocking buffers with the same limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace trevik::protocol {

struct Response;

// Largest body a reader accepts (inclusive).
inline constexpr uint32_t kMaxMessageSize = 10 * 1024 * 1024;
inline constexpr size_t kFrameHeaderSize = 4;

// A blocking byte stream. Read returns the number of bytes read, 0 at the end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual absl::StatusOr<size_t> Read(char* buf, size_t n) = 0;
  // Writes all n bytes or fails.
  virtual absl::Status Write(const char* buf, size_t n) = 0;
  // Writes a, then b. A socket stream sends both in one call where it can: a peer that sleeps
  // until a frame is complete is then woken once, not once per piece.
  virtual absl::Status WriteTwo(const char* a, size_t na, const char* b, size_t nb) {
    if (auto s = Write(a, na); !s.ok()) return s;
    return Write(b, nb);
  }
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
  absl::Status WriteTwo(const char* a, size_t na, const char* b, size_t nb) override;

 private:
  absl::Status WaitFor(short events);
  int fd_;
  absl::Time deadline_;
};

// Plain end of stream before the first byte of a header or body.
absl::Status EOFError();
bool IsEOF(const absl::Status& s);

// The body length announced by `header` (kFrameHeaderSize bytes), or
// "invalid message length: N" when it is 0 or above kMaxMessageSize.
absl::StatusOr<uint32_t> FrameLength(const unsigned char* header);
// The 4 header bytes announcing `n` body bytes.
void PutFrameHeader(unsigned char* header, uint32_t n);

// Reads one frame's body. The body buffer grows with the bytes that arrive, never ahead of
// them by more than it already holds (or 64 KiB), whatever length was announced. Errors: the
// stream's own, "unexpected EOF", EOFError(), or "invalid message length: N".
absl::StatusOr<std::string> readMessage(ByteStream& stream);
// Writes header and body (in one call where the stream can); no limit check.
absl::Status writeMessage(ByteStream& stream, std::string_view body);
absl::Status writeResponse(ByteStream& stream, const Response& resp);

}  // namespace trevik::protocol
