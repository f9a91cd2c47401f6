// Requests whose head does not say unambiguously where the body ends, sent to the real console
// over raw sockets: such a request is refused (400) and the connection closed, so that nothing
// a client sends after it (a second request hidden in what a proxy took for the body) is ever
// answered. A chunked body past the size limit is refused as too large (413). Ordinary
// requests, chunked or not, keep their answers and their keep-alive connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "tests/admin_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// What the console sent on `fd` until it closed the connection, or until `answers` answers
// have come (0: wait for the close), or `limit`; `closed` says whether it closed.
std::string readAnswers(int fd, size_t answers, bool& closed, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string in;
  closed = false;
  char buf[16384];
  while (std::chrono::steady_clock::now() < end) {
    if (answers > 0) {
      // An answer is whole once its body (Content-Length) has come.
      size_t whole = 0, pos = 0;
      while (true) {
        const size_t head = in.find("\r\n\r\n", pos);
        if (head == std::string::npos) break;
        const std::string h = absl::AsciiStrToLower(in.substr(pos, head - pos));
        size_t length = 0;
        const size_t cl = h.find("content-length: ");
        if (cl != std::string::npos) length = std::stoul(h.substr(cl + 16));
        if (in.size() < head + 4 + length) break;
        whole++;
        pos = head + 4 + length;
      }
      if (whole >= answers) return in;
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) {
      closed = true;
      return in;
    }
    if (r > 0) in.append(buf, static_cast<size_t>(r));
  }
  return in;
}

// The status codes of the answers in `in`, in order.
std::vector<int> statuses(const std::string& in) {
  std::vector<int> out;
  for (size_t p = in.find("HTTP/1.1 "); p != std::string::npos; p = in.find("HTTP/1.1 ", p + 1)) {
    if (p == 0 || in.compare(p - 2, 2, "\r\n") == 0 || in.compare(p - 1, 1, "\n") == 0) {
      out.push_back(std::stoi(in.substr(p + 9, 3)));
    }
  }
  return out;
}

void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the console may refuse and close before taking everything
    sent += static_cast<size_t>(n);
  }
}

// A request the console answers without a session (the sign-in page).
constexpr char kFollowing[] = "GET /admin/login HTTP/1.1\r\nHost: x\r\n\r\n";

struct FramingCase {
  const char* name;
  std::string bytes;
  std::vector<int> want;  // the statuses of every answer, in order
  bool closes;            // the console closes the connection after them
};

std::vector<FramingCase> framingCases() {
  const std::string form =
      "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n";
  // A chunked body of 80 KiB in 4 KiB chunks (the console takes 64 KiB), never finished.
  std::string bigChunked = form + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; i++)
    absl::StrAppend(&bigChunked, "1000\r\n", std::string(4096, 'a'), "\r\n");
  return {
      {"a length beside chunked coding, a request hidden after the chunked body",
       form + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kFollowing,
       {400},
       true},
      {"chunked coding beside a length, in the other order",
       form + "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n0\r\n\r\n" + kFollowing,
       {400},
       true},
      {"two different lengths",
       form + "Content-Length: 5\r\nContent-Length: 42\r\n\r\nuser=" + kFollowing,
       {400},
       true},
      {"a coding other than chunked",
       form + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       {400},
       true},
      {"a length that is not a number",
       form + "Content-Length: +5\r\n\r\nuser=" + kFollowing,
       {400},
       true},
      {"a chunked body past the size limit", bigChunked, {413}, true},
      // Ordinary framing: both requests answered, the connection stays.
      {"a chunked body, then a request",
       form + "Transfer-Encoding: chunked\r\n\r\n5\r\nuser=\r\n0\r\n\r\n" + kFollowing,
       {200, 200},
       false},
      {"the same length twice, then a request",
       form + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nuser=" + kFollowing,
       {200, 200},
       false},
  };
}

TEST(FaultsHttpFraming, AmbiguousBodiesAreRefusedAndCloseTheConnection) {
  Console c;
  for (const FramingCase& tc : framingCases()) {
    SCOPED_TRACE(tc.name);
    const int fd = ConnectFrom("127.0.3.1", c.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, tc.bytes);
    bool closed = false;
    const std::string in = readAnswers(fd, tc.closes ? 0 : tc.want.size(), closed, 20s);
    close(fd);
    std::vector<int> got = statuses(in);
    // A refused sign-in form is answered with the form again (200) or a redirect; only the
    // framing decides 400 and 413, so anything below 400 counts as accepted here.
    for (int& s : got) {
      if (s < 400) s = 200;
    }
    EXPECT_EQ(got, tc.want) << in.substr(0, 600);
    EXPECT_EQ(closed, tc.closes) << in.substr(0, 600);
  }
  EXPECT_TRUE(c.process().Running());
}

}  // namespace
}  // namespace trevik::testing
