/*
 * Moves length-prefixed messages over a byte stream and implements that stream for sockets.
 * Reading goes from readMessage through readFull for the header, FrameLength for the range check,
 * then readFull again for the body in growing steps. Writing goes from writeResponse through
 * Encode to writeMessage, which hands header and body to WriteTwo together. With a finite
 * deadline, FdStream makes non-blocking calls and sleeps in WaitFor when the socket is not ready;
 * without one, it leaves the waiting to the socket call.
 */
#include "internal/protocol/framing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/base/status.h"
#include "internal/protocol/message.h"

namespace trevik::protocol {

absl::Status EOFError() { return absl::OutOfRangeError("EOF"); }

bool IsEOF(const absl::Status& s) {
  // The text is compared as well as the code, so another out-of-range error is not taken for the
  // end of the stream. It must stay identical to the text in EOFError.
  return s.code() == absl::StatusCode::kOutOfRange && s.message() == "EOF";
}

namespace {
absl::Status timeoutError() { return absl::DeadlineExceededError("i/o timeout"); }

// First growth step of a body buffer; later steps double what has arrived.
constexpr size_t kBodyStep = 64 * 1024;
}  // namespace

absl::Status FdStream::WaitFor(short events) {
  for (;;) {
    // The remaining time is recomputed on each round, so signals interrupting poll cannot stretch
    // the deadline.
    absl::Duration left = deadline_ - absl::Now();
    if (left <= absl::ZeroDuration()) return timeoutError();
    // Conversion to milliseconds truncates, so 1 is added: with 0.4 ms left, poll gets 1 rather
    // than 0, which would spin without sleeping. The cap keeps a distant deadline within int; if
    // poll returns early because of it, the loop simply waits again.
    int ms = static_cast<int>(std::min<int64_t>(absl::ToInt64Milliseconds(left) + 1, INT32_MAX));
    struct pollfd p = {fd_, events, 0};
    int r = ::poll(&p, 1, ms);
    // Error and hang-up events also count as ready; the caller's repeated recv or send then
    // reports what happened.
    if (r > 0) return absl::OkStatus();
    if (r < 0 && errno != EINTR) return base::ErrnoStatus(errno, "poll");
  }
}

absl::StatusOr<size_t> FdStream::Read(char* buf, size_t n) {
  const bool timed = deadline_ != absl::InfiniteFuture();
  for (;;) {
    // The socket is tried first, and the clock is consulted only when nothing is ready, so data
    // already waiting costs no poll.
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

absl::Status FdStream::WriteTwo(const char* a, size_t na, const char* b, size_t nb) {
  const bool timed = deadline_ != absl::InfiniteFuture();
  iovec iov[2] = {{const_cast<char*>(a), na}, {const_cast<char*>(b), nb}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t r;
  do {
    r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
  } while (r < 0 && errno == EINTR);
  // A full socket buffer is not a failure here: it counts as zero bytes sent, and Write below does
  // the waiting.
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::ErrnoStatus(errno, "write");
  // Whatever did not fit goes the ordinary way, waiting for room.
  size_t done = r < 0 ? 0 : static_cast<size_t>(r);
  // With a 4-byte header and a 100-byte body, 2 bytes sent leaves 2 of the header and the whole
  // body to write. If 50 were sent, done becomes 46 and the last 54 body bytes remain.
  if (done < na) {
    if (auto s = Write(a + done, na - done); !s.ok()) return s;
    return Write(b, nb);
  }
  done -= na;
  return done < nb ? Write(b + done, nb - done) : absl::OkStatus();
}

absl::StatusOr<uint32_t> FrameLength(const unsigned char* h) {
  // Each byte is widened to uint32_t before shifting; as a promoted int, a high first byte would
  // be shifted into the sign bit. Bytes 0, 0, 1, 0 give 256.
  uint32_t n =
      (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  if (n == 0 || n > kMaxMessageSize) {
    return absl::InvalidArgumentError(absl::StrCat("invalid message length: ", n));
  }
  return n;
}

void PutFrameHeader(unsigned char* h, uint32_t n) {
  h[0] = static_cast<unsigned char>(n >> 24);
  h[1] = static_cast<unsigned char>(n >> 16);
  h[2] = static_cast<unsigned char>(n >> 8);
  h[3] = static_cast<unsigned char>(n);
}

namespace {
// Reads exactly n bytes into buf: EOF before the first byte is a plain end of stream, after
// it an "unexpected EOF".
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
  unsigned char header[kFrameHeaderSize];
  if (auto s = readFull(stream, reinterpret_cast<char*>(header), kFrameHeaderSize); !s.ok()) {
    return s;
  }
  auto n = FrameLength(header);
  if (!n.ok()) return n.status();
  // A peer may announce 10 MiB and send nothing: grow with what arrives instead of reserving
  // the announced size up front.
  std::string body;
  size_t got = 0;
  while (got < *n) {
    // Each step at most doubles the buffer after the first 64 KiB. An announced 300 KiB is read as
    // 64, 64, 128 and 44 KiB.
    const size_t step = std::min<size_t>(*n - got, std::max(kBodyStep, got));
    body.resize(got + step);
    absl::Status s = readFull(stream, body.data() + got, step);
    // readFull judges the end of stream relative to its own step, so an end at a later step
    // boundary is turned into a truncation here. An end right after the header still passes
    // through as EOFError().
    if (!s.ok()) return got > 0 && IsEOF(s) ? absl::DataLossError("unexpected EOF") : s;
    got += step;
  }
  return body;
}

absl::Status writeMessage(ByteStream& stream, std::string_view body) {
  unsigned char header[kFrameHeaderSize];
  // The body must hold between 1 and kMaxMessageSize bytes, the range FrameLength accepts on the
  // reading side.
  PutFrameHeader(header, static_cast<uint32_t>(body.size()));
  return stream.WriteTwo(reinterpret_cast<const char*>(header), kFrameHeaderSize, body.data(),
                         body.size());
}

absl::Status writeResponse(ByteStream& stream, const Response& resp) {
  auto body = Encode(resp);
  if (!body.ok()) return body.status();
  return writeMessage(stream, *body);
}

}  // namespace trevik::protocol
