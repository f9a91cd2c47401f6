/*
 * Lets a test drive real programs and in-process servers and watch what they do. Process sends its
 * child's output to a file and polls that file and waitpid. LogCapture keeps in memory the log
 * lines that one process-wide distributor hands on. StandIn answers protocol requests on worker
 * threads and records them under a mutex, while RawConn carries the frames that Exchange and
 * CallRaw build on. The waiting helpers report a time-out through their return value, so the
 * caller has to check it. Two static initialisers run before main: one ties the test to its
 * parent, the other installs the log distributor.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/time/clock.h"
#include "internal/base/log.h"

namespace trevik::testing {

namespace {
// A test program ends with whatever ran it (ctest, a shell): ctest killed, or the harness with
// it, must not leave a test running on with the programs it started.
[[maybe_unused]] const bool kTiedToRunner = [] {
  // The kernel clears this setting in a forked child, so Process has to ask for it again on the
  // child's side.
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
}();
}  // namespace

std::string HarnessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    // A non-fatal failure: the test is marked failed but the caller runs on with the empty string,
    // so callers must cope with one.
    ADD_FAILURE() << name << " is not set: run the tests through `make test` "
                  << "(tests/harness/with-servers starts the servers they need)";
    return "";
  }
  return v;
}

MySQLSettings HarnessMySQL() {
  MySQLSettings s;
  s.Host = HarnessEnv("TREVIK_TEST_MYSQL_HOST");
  std::string port = HarnessEnv("TREVIK_TEST_MYSQL_PORT");
  // std::stoi throws on an empty string, so a missing port becomes 0 and the failure recorded by
  // HarnessEnv stays the one reported.
  s.Port = port.empty() ? 0 : std::stoi(port);
  s.User = HarnessEnv("TREVIK_TEST_MYSQL_USER");
  s.Password = HarnessEnv("TREVIK_TEST_MYSQL_PASSWORD");
  s.Socket = HarnessEnv("TREVIK_TEST_MYSQL_SOCKET");
  return s;
}

void MySQLExec(const std::string& sql, const std::string& database) {
  MySQLSettings s = HarnessMySQL();
  TempDir dir;
  // The statements go through a file rather than the command line, so quotes and newlines in them
  // need no shell escaping.
  WriteFile(dir / "in.sql", sql);
  // The client's character set follows the locale unless named: under POSIX it would read the
  // statements' UTF-8 as latin1 and store every accented letter twice encoded.
  std::string cmd = "mariadb --no-defaults --default-character-set=utf8mb4 -uroot --socket='" +
                    s.Socket + "' " + (database.empty() ? "" : "'" + database + "' ") + "< '" +
                    dir / "in.sql" + "' > '" + dir / "out.txt" + "' 2>&1";
  int rc = std::system(cmd.c_str());
  // The client's errors were sent to out.txt with its output, so they can be shown here. ASSERT_EQ
  // returns from this function alone; a caller that must not go on has to check HasFatalFailure
  // itself.
  ASSERT_EQ(rc, 0) << "SQL failed: " << sql << "\n" << ReadFile(dir / "out.txt");
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);  // the base sink's own lock, held by every write too
    return lines_;
  }

 protected:
  // Called by the base sink with mutex_ already held, so taking it here would deadlock. The
  // formatted line keeps its trailing newline, which is why Text() can join lines without a
  // separator.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    lines_.emplace_back(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

namespace {

// The logger's sink list is a plain vector that every logging thread walks without a lock, so
// it is changed once only: one distributing sink, added before main runs, hands each line on
// to the captures of the moment. Its own mutex guards its list against the logging threads.
class CaptureDistributor : public spdlog::sinks::dist_sink_mt {
 public:
  // The capture formats lines as the logger does: with a copy of the format that the
  // logger set on this sink when it was installed.
  void Add(const std::shared_ptr<spdlog::sinks::sink>& capture) {
    std::lock_guard lock(mutex_);
    capture->set_formatter(formatter_->clone());
    sinks_.push_back(capture);
  }
  void Remove(const std::shared_ptr<spdlog::sinks::sink>& capture) {
    // The base class holds the same mutex while it hands a line to the sinks, so once Remove
    // returns no write to this capture is still under way.
    std::lock_guard lock(mutex_);
    std::erase(sinks_, capture);
  }
};

// The static local installs the sink on the first call and makes that happen once, even if a
// capture in another file's static initialiser gets here before kDistributorInstalled does.
CaptureDistributor& Distributor() {
  static CaptureDistributor* const d = [] {
    auto sink = std::make_shared<CaptureDistributor>();
    base::AddLogSink(sink);
    return sink.get();  // the logger keeps it for the life of the process
  }();
  return *d;
}

// Installs the distributor during static initialisation, before any test starts a thread.
[[maybe_unused]] const bool kDistributorInstalled = (Distributor(), true);

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { Distributor().Add(sink_); }
LogCapture::~LogCapture() { Distributor().Remove(sink_); }
std::vector<std::string> LogCapture::Lines() const { return sink_->Lines(); }

std::string LogCapture::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l;
  return out;
}

// Searches the joined lines, so the text may include a newline. That helps to tell numbers apart:
// "round 1" is also found in "round 12", but "round 1\n" is not.
bool LogCapture::Has(const std::string& text) const {
  return Text().find(text) != std::string::npos;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!Has(text)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TempDir::TempDir() {
  std::string base = "/tmp";
  if (const char* w = std::getenv("TREVIK_TEST_WORK")) base = w;
  std::string tmpl = base + "/t.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing, and an exception
  // leaving a destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed first so that the content is written out. The mode is then set with chmod because the
  // umask would trim a mode given at creation.
  out.close();
  ::chmod(path.c_str(), mode);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string AliasBomb(const std::string& indent, int levels, int width) {
  std::string out;
  for (int i = 0; i < levels; ++i) {
    // With an empty indent, 2 levels and width 3 the lines are "l0: &l0 [x, x, x]" and "l1: &l1
    // [*l0, *l0, *l0]", so l1 expands to 3 * 3 = 9 values.
    const std::string item = i == 0 ? "x" : "*l" + std::to_string(i - 1);
    out += indent + "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < width; ++k) out += (k ? ", " : "") + item;
    out += "]\n";
  }
  return out;
}

long ProcStatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key must include its colon: after "VmRSS:" std::stol skips the blanks and stops before "
    // kB", but a remainder that starts with ':' would make it throw.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

Process::Process(std::string binary, std::vector<std::string> args, std::vector<std::string> env)
    : binary_(binary) {
  char tmpl[] = "/tmp/trevik-proc-XXXXXX";
  // Descriptors 1 and 2 of the child both become duplicates of this one and share its file offset,
  // so output and errors land in the order written and don't overwrite each other.
  base::UniqueFd log(::mkstemp(tmpl));  // the child's copy is its output; ours goes here
  logPath_ = tmpl;
  // Everything the child needs is built before the fork: a child of a threaded process may
  // only call async-signal-safe functions until it execs.
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // The name keeps its '=', so a setting "PATH=/nowhere" replaces PATH but leaves a variable
    // such as PATH_EXTRA alone.
    const std::string name = kv.substr(0, kv.find('=') + 1);
    bool replaced = false;
    for (const std::string& set : env) replaced = replaced || set.rfind(name, 0) == 0;
    if (!replaced) envText.push_back(kv);
  }
  for (const std::string& set : env) envText.push_back(set);
  std::vector<char*> envp;
  // These pointers lead into the strings of envText, which must not grow or change from here until
  // the exec.
  for (auto& kv : envText) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(binary.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before the fork for the child to compare with. If the parent dies before the child's
  // prctl, no death signal follows, and a changed getppid is the sign of it.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Killed when the thread that started it ends, whatever the way; and if the test was
    // already gone before this line, at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // 127 is also the status after a failed execve, so a test that sees it may be looking at a
    // program that did not start.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log.Get(), 1);
    ::dup2(log.Get(), 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // The child is stopped before its output is read, so that a report written late is still in the
  // log.
  if (Running()) Stop(SIGKILL);
  // Under `make tsan` the program is instrumented too: a report fails the test that started it,
  // whether or not the test looks at the exit status (a report made at shutdown would
  // otherwise go unseen).
  std::string out = Output();
  if (size_t at = out.find("ThreadSanitizer"); at != std::string::npos) {
    // Steps back to the start of the line that holds the match. In "starting\nWARNING:
    // ThreadSanitizer" the match is at 18 and the newline before it at 8, so the excerpt starts at
    // 9 with "WARNING". The excerpt is capped at 30000 characters.
    at = out.rfind('\n', at);
    ADD_FAILURE() << binary_ << " (pid " << pid_ << ") reported:\n"
                  << out.substr(at == std::string::npos ? 0 : at + 1, 30000);
  }
  ::unlink(logPath_.c_str());
}

bool Process::Running() {
  // A status_ of 0 or more means the child has been reaped. Its pid may then belong to another
  // process, so it must not be waited for or signalled again.
  if (pid_ <= 0 || status_ >= 0) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // An exit with 3 gives 3, a death by SIGKILL (9) gives 137. Neither is negative, which leaves
    // -1 free for "not ended yet".
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int Process::Stop(int sig) {
  // Running() reaps a child that has ended, so the signal is sent only to a pid this process still
  // holds. An ended child just has its stored status returned by Wait.
  if (Running()) ::kill(pid_, sig);
  return Wait(std::chrono::seconds(30));
}

std::string Process::Output() const { return ReadFile(logPath_); }

// Looks at the output before the clock, so even a zero limit gets one check. A child that exits
// early does not cut the wait short.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Process::CountOutput(const std::string& text) const {
  const std::string out = Output();
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

bool Process::SignalAndWaitForOutput(int sig, const std::string& text,
                                     std::chrono::milliseconds limit) {
  // Counted before the signal goes out; counting afterwards could include a quick child's new line
  // and then wait for one more.
  const int before = CountOutput(text);
  if (!Running() || ::kill(pid_, sig) != 0) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (CountOutput(text) <= before) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool WaitForSocket(const std::string& path, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Every attempt is a real connection that is dropped at the end of the round, so the server
    // under test sees at least one client that sends nothing.
    RawConn c(path);
    if (c.ok()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

StandIn::StandIn(std::string socketPath, Reply reply)
    : socketPath_(std::move(socketPath)), reply_(std::move(reply)) {
  // reply_ runs outside the lock, so one that waits doesn't block Received() or the other workers.
  // The request is recorded after reply_ returns and before the answer is sent: a caller that has
  // its answer will find the request recorded, but a request still held in reply_ does not show
  // yet.
  auto answer = [this](protocol::Request r, protocol::Reply out) {
    protocol::Response resp =
        reply_ ? reply_(r) : protocol::Success(r.ID, protocol::Json::object());
    {
      absl::MutexLock lock(&mu_);
      received_.push_back(std::move(r));
    }
    out.Send(std::move(resp));
  };
  server_ = std::make_unique<protocol::AsyncServer>(
      socketPath_,
      [this, answer](base::Context, protocol::Request r, protocol::Reply out) {
        // The handler only queues the work, so a slow reply_ doesn't hold up the server's loop. A
        // request that is refused here fails the test and gets no answer from this handler.
        if (!workers_.TrySubmit(
                [answer, r, out](std::stop_token) mutable { answer(std::move(r), out); })) {
          ADD_FAILURE() << "stand-in " << socketPath_ << ": more requests than it can hold";
        }
      },
      loops_);
  auto s = server_->Start();
  if (!s.ok()) ADD_FAILURE() << "stand-in: " << s;
}

StandIn::~StandIn() {
  // The server's handler submits to workers_, so the server is stopped first.
  server_->Stop();
  workers_.Stop(absl::Seconds(10));
}

std::vector<protocol::Request> StandIn::Received() {
  absl::MutexLock lock(&mu_);
  return received_;
}

std::vector<protocol::Request> StandIn::WaitFor(const std::string& action, size_t n,
                                                std::chrono::milliseconds limit) {
  absl::MutexLock lock(&mu_);
  auto arrived = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    size_t k = 0;
    for (const auto& r : received_) k += r.Action == action;
    return k >= n;
  };
  // absl re-evaluates the condition when mu_ is released, so the code that records a request needs
  // no explicit notify. On a time-out the result holds fewer than n requests.
  mu_.AwaitWithTimeout(absl::Condition(&arrived), absl::FromChrono(limit));
  std::vector<protocol::Request> out;
  for (const auto& r : received_) {
    if (r.Action == action) out.push_back(r);
  }
  return out;
}

RawConn::RawConn(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A failed connect drops the descriptor, which is what makes ok() false.
  if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd_.Reset();
}

RawConn::~RawConn() = default;

void RawConn::Close() { fd_.Reset(); }

void RawConn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test. One send may take part of the bytes, hence the loop; an error ends it
    // silently and shows up in a later read.
    ssize_t w = ::send(fd_.Get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

std::string Frame(const std::string& body) {
  // The length goes first as four bytes, highest first: a body of 258 bytes starts with 0, 0, 1,
  // 2.
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8), static_cast<char>(n)};
  return f + body;
}

void RawConn::SendFrame(const std::string& body) { Send(Frame(body)); }

absl::StatusOr<std::string> RawConn::ReadFrame(std::chrono::milliseconds limit) {
  protocol::FdStream s(fd_.Get(), absl::Now() + absl::FromChrono(limit));
  return protocol::readMessage(s);
}

absl::StatusOr<protocol::Response> RawConn::Call(const std::string& body,
                                                 std::chrono::milliseconds limit) {
  SendFrame(body);
  auto f = ReadFrame(limit);
  if (!f.ok()) return f.status();
  return protocol::DecodeResponse(*f);
}

bool RawConn::WaitClosed(std::chrono::milliseconds limit) {
  struct pollfd p = {fd_.Get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char b;
  // Looks at the first event only: an unread byte from the peer makes this false and is consumed.
  // Use ClosedAfterDraining when data may still be waiting.
  return ::recv(fd_.Get(), &b, 1, MSG_DONTWAIT) == 0;
}

bool ClosedAfterDraining(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    // Polls in slices of 100 ms so that the deadline is checked again; the wait can overrun the
    // limit by about one slice.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

absl::StatusOr<Answer> Exchange(RawConn& conn, const std::string& body,
                                std::chrono::milliseconds limit) {
  conn.SendFrame(body);
  auto frame = conn.ReadFrame(limit);
  if (!frame.ok()) return frame.status();
  Answer a;
  a.Raw = *frame;
  // Parsing without exceptions turns a malformed body into a discarded value. That is not an
  // object, so ok() is false and code() is empty, while Raw still shows what came.
  a.Body = protocol::Json::parse(a.Raw, nullptr, false);
  return a;
}

Answer CallRaw(const std::string& socket, const std::string& action, const protocol::Json& params,
               int64_t timeoutMs) {
  protocol::Json req = {{"id", "t1"}, {"action", action}, {"timeout_ms", timeoutMs}};
  if (!params.is_null()) req["params"] = params;
  RawConn conn(socket);
  if (!conn.ok()) {
    ADD_FAILURE() << "cannot connect to " << socket;
    return {};
  }
  auto a =
      Exchange(conn, req.dump(), std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(60));
  if (!a.ok()) {
    ADD_FAILURE() << action << ": " << a.status();
    return {};
  }
  return *a;
}

absl::StatusOr<protocol::Response> CallOnce(const std::string& socketPath,
                                            const protocol::Request& req) {
  protocol::Client c(socketPath);
  // A failed connect is returned as a status and does not fail the test by itself, unlike in
  // CallRaw.
  if (auto s = c.Connect(); !s.ok()) return s;
  return c.Call({}, req);
}

}  // namespace trevik::testing
