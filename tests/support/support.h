// Test support shared by the process-level tests: the settings of the harness's servers,
// child processes running the real programs, stand-ins for outside services that record what
// they receive, raw socket connections for speaking the frame format byte by byte.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/unique_fd.h"
#include "internal/protocol/async_server.h"
#include "internal/protocol/client.h"
#include "internal/protocol/loop.h"

namespace trevik::testing {

// Checks `cond` every few milliseconds until it holds (true) or `limit` has passed (false):
// for whatever another thread or process does, which a loaded machine may make late.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// The value of an environment variable set by tests/harness/with-servers; a test that needs
// it fails with a clear message when it is missing (run the tests with `make test`).
std::string HarnessEnv(const char* name);

struct MySQLSettings {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string Socket;
};
MySQLSettings HarnessMySQL();

// Runs one statement (or several separated by ';') on the harness server as its privileged
// account, through the mariadb command-line client. Fails the test on error.
void MySQLExec(const std::string& sql, const std::string& database = "");

// Every line the process logs while the capture lives (in the process-wide line format).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  bool Has(const std::string& text) const;
  // Waits until a line holds `text`; false after `limit`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// A directory removed (with its content) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);

// A YAML alias bomb of a few hundred bytes: `levels` mapping entries l0, l1, ... indented by
// `indent`, l0 an anchored list of `width` plain values and each next one a list of `width`
// aliases of the one before, so the last names width^levels values.
std::string AliasBomb(const std::string& indent, int levels, int width);

// A child process with its standard error (and output) captured to a file. The child runs
// with the test's environment plus `env` ("NAME=value", replacing a variable of that name),
// set for the child alone. It is tied to the thread that starts it: when that thread ends in
// any way (the test returns, aborts, or is killed at its time-out) the kernel kills the child
// (a parent-death signal), so no failure leaves a server behind. Start it on the test's own
// thread, or on one that outlives it.
class Process {
 public:
  Process(std::string binary, std::vector<std::string> args, std::vector<std::string> env = {});
  ~Process();  // kills the process if it still runs
  pid_t pid() const { return pid_; }
  // Sends a signal and waits for the exit; returns the exit status (128+n for a signal).
  int Stop(int sig);
  // Waits for the exit (up to `limit`); -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit);
  bool Running();
  // What the process wrote so far.
  std::string Output() const;
  // Waits until the output holds `text`; false after `limit`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
  // How many times `text` occurs in the output so far.
  int CountOutput(const std::string& text) const;
  // Sends `sig` and waits until the output holds `text` once more than before (a reload's last
  // line, say); false after `limit`.
  bool SignalAndWaitForOutput(int sig, const std::string& text, std::chrono::milliseconds limit);

 private:
  std::string binary_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string logPath_;
};

// A number field of /proc/<pid>/status ("Threads:", "VmRSS:" and "VmHWM:" in KiB); -1 when
// the process or the field is not there.
long ProcStatusField(pid_t pid, const std::string& key);

// Waits until a Unix socket at `path` accepts connections.
bool WaitForSocket(const std::string& path, std::chrono::milliseconds limit);

// A stand-in for an outside service (logs, mail): answers every request with `reply`
// (success with an empty object by default) and records it. `reply` runs on a few workers of
// the stand-in's own, so it may wait (to hold a caller) without stopping the others' answers.
class StandIn {
 public:
  using Reply = std::function<protocol::Response(const protocol::Request&)>;
  explicit StandIn(std::string socketPath, Reply reply = nullptr);
  ~StandIn();
  const std::string& socketPath() const { return socketPath_; }
  std::vector<protocol::Request> Received();
  // Waits until at least n requests with the given action arrived; returns them all.
  std::vector<protocol::Request> WaitFor(const std::string& action, size_t n,
                                         std::chrono::milliseconds limit);

 private:
  std::string socketPath_;
  Reply reply_;
  absl::Mutex mu_;
  std::vector<protocol::Request> received_ ABSL_GUARDED_BY(mu_);
  protocol::LoopSet loops_{1};
  base::TaskGroup workers_{"standin", 8, 1024};
  std::unique_ptr<protocol::AsyncServer> server_;
};

// True when the peer closes the connection on `fd` within `limit`, whatever it sent before.
bool ClosedAfterDraining(int fd, std::chrono::milliseconds limit);

// A raw connection for sending arbitrary bytes.
class RawConn {
 public:
  explicit RawConn(const std::string& socketPath);
  ~RawConn();
  bool ok() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.Get(); }
  void Send(const std::string& bytes);
  void SendFrame(const std::string& body);
  // Reads one frame; error on EOF or time-out.
  absl::StatusOr<std::string> ReadFrame(std::chrono::milliseconds limit = std::chrono::seconds(10));
  absl::StatusOr<protocol::Response> Call(
      const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the peer closed the connection (reads EOF) within `limit`.
  bool WaitClosed(std::chrono::milliseconds limit);
  void Close();

 private:
  base::UniqueFd fd_;
};

std::string Frame(const std::string& body);

// The answer to one exchange as it came off the socket: the raw body, and the body parsed with
// integers kept as integers (a decoded Response turns every number into a double).
struct Answer {
  std::string Raw;
  protocol::Json Body;
  bool ok() const { return Body.is_object() && Body.value("status", "") == "success"; }
  protocol::Json result() const {
    return Body.is_object() && Body.contains("result") ? Body["result"] : protocol::Json();
  }
  std::string code() const {
    return Body.is_object() && Body.contains("error") ? Body["error"].value("code", "") : "";
  }
  std::string message() const {
    return Body.is_object() && Body.contains("error") ? Body["error"].value("message", "") : "";
  }
};

// Sends `body` as one frame and reads one answer.
absl::StatusOr<Answer> Exchange(RawConn& conn, const std::string& body,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Connects to `socket` and sends {"id":"t1","action":...,"timeout_ms":...,"params":...}; a
// failed connect or exchange fails the test and gives an empty Answer.
Answer CallRaw(const std::string& socket, const std::string& action,
               const protocol::Json& params = nullptr, int64_t timeoutMs = 5000);

// One call through a fresh client with the given request.
absl::StatusOr<protocol::Response> CallOnce(const std::string& socketPath,
                                            const protocol::Request& req);

}  // namespace trevik::testing
