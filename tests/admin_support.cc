/*
 * Runs a real console process on generated files and talks to it over plain sockets. The Console
 * constructor writes secrets, users and apps below its own temporary directory and fixes the
 * command line; start() then launches the program and learns its port from the output, which has
 * to happen before a request can be sent. Get and PostForm build a request for Do, which makes one
 * HttpDo exchange over a socket from ConnectFrom. Console keeps no session: Login returns the
 * cookie, and the caller passes it to each later request.
 */
#include "tests/admin_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "internal/auth/password.h"
#include "internal/base/unique_fd.h"

namespace trevik::testing {
namespace {

// Writes a YAML flow list, so {"a", "b"} becomes ["a", "b"]. Items are quoted but not escaped, so
// they must hold no double quote or backslash.
std::string yamlList(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  auto it = Headers.find(absl::AsciiStrToLower(name));
  return it == Headers.end() ? "" : it->second;
}

std::vector<std::string> HttpResponse::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  // Equal keys of a multimap stay in insertion order, so repeated headers come back in the order
  // they arrived.
  auto [a, b] = Headers.equal_range(absl::AsciiStrToLower(name));
  for (auto it = a; it != b; ++it) out.push_back(it->second);
  return out;
}

// Returns a descriptor the caller must close, or -1 when a step fails.
int ConnectFrom(const std::string& from, int port, int receiveBuffer) {
  base::UniqueFd owned(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owned.Get();
  if (!owned) return -1;
  // TCP settles window scaling in the handshake, so the buffer size has to be set before connect.
  if (receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  // The local port stays 0: only the source address is fixed and the kernel picks a free port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return -1;
  }
  return owned.Release();
}

absl::StatusOr<HttpResponse> HttpDo(int port, const HttpRequest& req,
                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::UniqueFd conn(ConnectFrom(req.From, port));
  if (!conn) return absl::UnavailableError(absl::StrCat("connect: ", strerror(errno)));
  const int fd = conn.Get();
  std::string out = absl::StrCat(req.Method, " ", req.Target, " HTTP/1.1\r\nHost: localhost:", port,
                                 "\r\nConnection: close\r\n");
  for (const auto& [k, v] : req.Headers) absl::StrAppend(&out, k, ": ", v, "\r\n");
  // A POST with an empty body still announces length 0, so the server knows that nothing follows.
  if (!req.Body.empty() || req.Method == "POST") {
    absl::StrAppend(&out, "Content-Length: ", req.Body.size(), "\r\n");
  }
  absl::StrAppend(&out, "\r\n", req.Body);
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a SIGPIPE
    // that would end the test. A partial send continues from the count so far.
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer (413) before reading everything
    sent += n;
  }
  std::string in;
  char buf[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return absl::DeadlineExceededError("no complete answer in time");
    pollfd p{fd, POLLIN, 0};
    // Each wait gets only the time left: with a 20000 ms limit and 300 ms gone, at most 19700. A
    // timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // The request asks for Connection: close, so end of stream marks the end of the answer. A
    // receive error also ends the loop, and what arrived before it is still parsed.
    if (n <= 0) break;
    in.append(buf, n);
  }
  conn.Reset();
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return absl::DataLossError("incomplete answer: " + in);
  HttpResponse res;
  // Raw stops before the blank line, so its last header has no line break of its own; the loop
  // below takes the end of the string instead.
  res.Raw = in.substr(0, end);
  res.Body = in.substr(end + 4);
  size_t lineEnd = res.Raw.find("\r\n");
  std::string status = res.Raw.substr(0, lineEnd);
  // In "HTTP/1.1 303 See Other" the code sits at offsets 9 to 11, hence at least 12 characters.
  if (status.size() < 12 || !absl::SimpleAtoi(status.substr(9, 3), &res.Status)) {
    return absl::DataLossError("bad status line: " + status);
  }
  size_t pos = lineEnd == std::string::npos ? res.Raw.size() : lineEnd + 2;
  while (pos < res.Raw.size()) {
    size_t e = res.Raw.find("\r\n", pos);
    if (e == std::string::npos) e = res.Raw.size();
    std::string line = res.Raw.substr(pos, e - pos);
    pos = e + 2;
    // Only the first colon separates, so a value such as "localhost:8080" stays whole.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    absl::StripAsciiWhitespace(&value);
    res.Headers.emplace(absl::AsciiStrToLower(line.substr(0, colon)), value);
  }
  return res;
}

// Names go out as given; only values are encoded, byte by byte, so "/new0" becomes "%2fnew0" and a
// newline "%0a".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    absl::StrAppend(&out, out.empty() ? "" : "&", k, "=");
    for (unsigned char c : v) {
      if (absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        absl::StrAppend(&out, "%", absl::Hex(c, absl::kZeroPad2));
      }
    }
  }
  return out;
}

std::string NewAppForm(const std::string& name, const std::string& csrf) {
  return FormEncode({{"csrf_token", csrf},
                     {"app_name", name},
                     {"version", "1.0"},
                     {"base_path", "/" + name},
                     {"hosts", name + ".example.com"},
                     {"db_host", "127.0.0.1"},
                     {"db_port", "3306"},
                     {"db_user", name + "_user"},
                     {"db_name", name + "_db"},
                     {"db_password", "a-db-password"},
                     {"jwt_expiry", ""}});
}

// Matches only where value directly follows name. The name becomes part of the regular expression,
// and the value is returned without decoding HTML entities.
std::string InputValue(const std::string& html, const std::string& name) {
  std::smatch m;
  if (std::regex_search(html, m, std::regex("name=\"" + name + "\" value=\"([^\"]*)\""))) {
    return m[1];
  }
  return "";
}

std::string CookiePair(const HttpResponse& res) {
  std::string c = res.Header("Set-Cookie");
  return c.substr(0, c.find(';'));
}

Console::Console(ConsoleOptions opts) {
  const std::string secrets = dir_ / "secrets";
  const std::string config = dir_ / "config";
  // The placeholders make both directories exist even when the options name no apps.
  WriteFile(secrets + "/.keep", "");
  WriteFile(config + "/apps/.keep", "");
  secret_ = "test-session-secret-0123456789abcdef";
  WriteFile(secrets + "/session_secret", secret_ + "\n", 0600);

  // Ends with the users key, because the loop below appends one list item per user.
  std::string yaml = absl::StrCat(
      "session:\n  secret_file: ", secrets, "/session_secret\n", "  max_age: ", opts.MaxAge,
      "\nrate_limit:\n  login_max: ", opts.LoginMax, "\n  login_window: ", opts.LoginWindow,
      "\ntwo_fa:\n  enabled: ", opts.TwoFAEnabled ? "true" : "false",
      "\n  required_roles: ", yamlList(opts.RequiredRoles), "\nusers:\n");
  for (const ConsoleUser& u : opts.Users) {
    // Cost 4 keeps the tests quick; the program reads any cost.
    auto hash = auth::HashPassword(u.Password, 4);
    EXPECT_TRUE(hash.ok()) << hash.status();
    absl::StrAppend(&yaml, "  - username: \"", u.Username, "\"\n    password_hash: \"",
                    hash.value_or(""), "\"\n    role: ", u.Role, "\n    email: ", u.Username,
                    "@example.com\n    apps: ", yamlList(u.Apps),
                    "\n    permissions: ", yamlList(u.Permissions), "\n");
    // A TwoFASecret given without TwoFAEnabled is not written.
    if (u.TwoFAEnabled) {
      absl::StrAppend(&yaml, "    two_fa_enabled: true\n    two_fa_secret: ", u.TwoFASecret, "\n");
    }
  }
  WriteFile(secrets + "/admin_users.yaml", yaml, 0600);

  for (const auto& [app, body] : opts.Apps) {
    WriteFile(secrets + "/" + app + "_db_pass", "db-pass\n", 0600);
    WriteFile(secrets + "/" + app + "_jwt_secret", "jwt-secret\n", 0600);
    // The temporary directory exists only once the Console does, so app bodies carry a placeholder
    // that is filled in here.
    std::string text = std::regex_replace(body, std::regex(R"(\$\{SECRETS\})"), secrets);
    WriteFile(config + "/apps/" + app + "/app.yaml", text);
  }
  for (const auto& [path, content] : opts.Files) WriteFile(config + "/" + path, content);

  // Port 0 lets the system choose a free one, which start() reads back.
  std::vector<std::string> args = {"-port",        "0",
                                   "-config",      config,
                                   "-secrets",     secrets,
                                   "-infra-db",    dir_ / "infra.db",
                                   "-db-socket",   opts.DBSocket,
                                   "-logs-socket", opts.LogsSocket,
                                   "-cron-socket", opts.CronSocket,
                                   "-known-hosts", dir_ / "known_hosts"};
  if (!opts.TrustedProxies.empty()) {
    args.push_back("-trusted-proxies");
    args.push_back(opts.TrustedProxies);
  }
  for (const std::string& a : opts.ExtraArgs) args.push_back(a);
  args_ = std::move(args);
  env_ = opts.ExtraEnv;
  start();
}

// A failed start marks the test as failed but does not throw, so the Console still exists, with
// port_ unchanged.
void Console::start() {
  process_ = std::make_unique<Process>(TREVIK_ADMIN_BIN, args_, env_);
  if (!process_->WaitForOutput("trevik-admin started on :", std::chrono::seconds(30))) {
    ADD_FAILURE() << "trevik-admin did not start:\n" << process_->Output();
    return;
  }
  std::smatch m;
  std::string output = process_->Output();
  if (std::regex_search(output, m, std::regex(R"(trevik-admin started on :(\d+))"))) {
    port_ = std::stoi(m[1]);
  }
}

// A program that has already exited is simply started again. The arguments are the same, so files
// and inventory carry over.
void Console::Restart() {
  if (process_ && process_->Running()) {
    EXPECT_EQ(process_->Stop(SIGTERM), 0);
  }
  start();
}

Console::~Console() {
  // A test may have stopped the program itself, so this acts only on one still running.
  if (process_ && process_->Running()) process_->Stop(SIGTERM);
}

HttpResponse Console::Do(const HttpRequest& req) {
  auto res = HttpDo(port_, req);
  EXPECT_TRUE(res.ok()) << req.Method << " " << req.Target << ": " << res.status();
  // A failed exchange yields an empty response with Status 0, so the caller can go on to its own
  // checks.
  return res.ok() ? *res : HttpResponse{};
}

HttpResponse Console::Get(const std::string& target, const std::string& cookie,
                          const std::string& from) {
  HttpRequest req;
  req.Target = target;
  req.From = from;
  if (!cookie.empty()) req.Headers.push_back({"Cookie", cookie});
  return Do(req);
}

HttpResponse Console::PostForm(const std::string& target, const std::string& body,
                               const std::string& cookie, const std::string& from,
                               std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest req;
  req.Method = "POST";
  req.Target = target;
  req.Body = body;
  req.From = from;
  req.Headers = std::move(headers);
  req.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  if (!cookie.empty()) req.Headers.push_back({"Cookie", cookie});
  return Do(req);
}

std::string Console::Login(const std::string& username, const std::string& password,
                           const std::string& from) {
  HttpResponse res =
      PostForm("/admin/login", "username=" + username + "&password=" + password, "", from);
  // Success means a redirect that also sets a cookie; a 303 alone counts as refused.
  if (res.Status != 303 || res.Header("Set-Cookie").empty()) return "";
  return CookiePair(res);
}

std::string Console::CSRFToken(const std::string& cookie) {
  // The security page opens for every full session, also before a required second factor.
  HttpResponse res = Get("/admin/security", cookie);
  std::smatch m;
  if (std::regex_search(res.Body, m,
                        std::regex(R"re(name="csrf_token" value="([0-9a-f]{64})")re"))) {
    return m[1];
  }
  return "";
}

}  // namespace trevik::testing
