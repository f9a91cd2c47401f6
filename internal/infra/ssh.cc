#include "internal/infra/ssh.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>  // std::call_once
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "internal/base/files.h"
#include "internal/base/status.h"

namespace trevik::infra {

namespace {

// How long one wait for remote packets lasts before the context is looked at again.
constexpr absl::Duration kPollSlice = absl::Milliseconds(20);

std::once_flag sshInitOnce;

void initLibssh() {
  std::call_once(sshInitOnce, [] { ssh_init(); });
}

// Bounds every blocking libssh call on the session (connect, packet waits, channel
// requests) by `d`.
void setSessionTimeout(ssh_session s, absl::Duration d) {
  if (d < absl::Milliseconds(1)) d = absl::Milliseconds(1);
  int64_t us = absl::ToInt64Microseconds(d);
  long sec = static_cast<long>(us / 1000000);
  long usec = static_cast<long>(us % 1000000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

absl::Status sshError(ssh_session s, absl::string_view fallback) {
  const char* msg = s != nullptr ? ssh_get_error(s) : nullptr;
  if (msg == nullptr || *msg == '\0') return absl::UnavailableError(std::string(fallback));
  return absl::UnavailableError(msg);
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) {
    return absl::StrCat("[", host, "]:", port);
  }
  return absl::StrCat(host, ":", port);
}

// Refuses every pass-phrase prompt of the key parser, remembering that one was asked for:
// the console never prompts, and a key that needs a pass phrase is a configuration error.
int refusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

absl::StatusOr<ssh_key> parseKey(const std::string& text) {
  bool askedPassphrase = false;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, &askedPassphrase,
                                         &key);
  if (rc == SSH_OK && key != nullptr && ssh_key_is_private(key)) return key;
  if (key != nullptr) ssh_key_free(key);
  if (askedPassphrase)
    return absl::InvalidArgumentError("this private key is passphrase protected");
  return absl::InvalidArgumentError("no PEM or OpenSSH private key found");
}

// Frees a key when it goes out of scope.
struct KeyHolder {
  ssh_key key;
  ~KeyHolder() { ssh_key_free(key); }
};

absl::Status checkHostKey(ssh_session s, const std::string& addr, const std::string& file) {
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return absl::OkStatus();
    case SSH_KNOWN_HOSTS_CHANGED:
      return absl::PermissionDeniedError(absl::StrCat("host key mismatch: the key offered by ",
                                                      addr, " differs from the one in ", file));
    case SSH_KNOWN_HOSTS_OTHER:
      return absl::PermissionDeniedError(absl::StrCat(
          "host key mismatch: ", addr, " offered a key of another type than the one in ", file));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return absl::PermissionDeniedError(absl::StrCat("host key unknown: ", addr, " is not in ",
                                                      file, " (add it with ssh-keyscan)"));
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return sshError(s, "host key check failed");
  }
}

}  // namespace

int SignalExitCode(absl::string_view signal) {
  static const std::map<absl::string_view, int> kNumbers = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},  {"HUP", 1},   {"ILL", 4},   {"INT", 2},
      {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15},
  };
  auto it = kNumbers.find(signal);
  return 128 + (it == kNumbers.end() ? 0 : it->second);
}

std::string DefaultKnownHostsPath() {
  std::string home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    home = found->pw_dir;
  }
  if (home.empty()) home = "/root";
  return home + "/.ssh/known_hosts";
}

// ---------------------------------------------------------------- SSHPool

SSHPool::SSHPool(absl::Duration timeout, std::string knownHostsPath)
    : timeout_(timeout), knownHosts_(std::move(knownHostsPath)) {
  initLibssh();
}

SSHPool::~SSHPool() { CloseAll(); }

std::unique_ptr<SSHPool> NewSSHPool(absl::Duration timeout, std::string knownHostsPath) {
  return std::make_unique<SSHPool>(timeout, std::move(knownHostsPath));
}

struct SSHPool::Attempt {
  absl::Mutex mu;
  bool done ABSL_GUARDED_BY(mu) = false;
  ClientOr result ABSL_GUARDED_BY(mu) = absl::UnknownError("connect in progress");

  void Finish(ClientOr r) {
    absl::MutexLock lock(&mu);
    result = std::move(r);
    done = true;
  }
  // Bounded by the attempt itself: the pool's timeout for a dial, or the probe, which waits
  // at most for the command running on the pooled client (and so for that command's deadline).
  ClientOr Wait() {
    absl::MutexLock lock(&mu);
    mu.Await(absl::Condition(&done));
    return result;
  }
};

absl::StatusOr<std::shared_ptr<SSHClient>> SSHPool::Connect(const Server& server) {
  std::shared_ptr<Attempt> attempt;
  std::shared_ptr<SSHClient> pooled;
  bool joined = false;
  {
    absl::MutexLock lock(&mu_);
    if (auto it = attempts_.find(server.ID); it != attempts_.end()) {
      attempt = it->second;
      joined = true;
    } else {
      attempt = std::make_shared<Attempt>();
      attempts_[server.ID] = attempt;
      if (auto c = clients_.find(server.ID); c != clients_.end()) pooled = c->second;
    }
  }
  if (joined) return attempt->Wait();

  ClientOr result = establish(server, pooled);

  bool current = false;
  std::shared_ptr<SSHClient> replaced;
  {
    absl::MutexLock lock(&mu_);
    auto it = attempts_.find(server.ID);
    current = it != attempts_.end() && it->second == attempt;
    if (current) {
      attempts_.erase(it);
      auto c = clients_.find(server.ID);
      if (c != clients_.end() && (!result.ok() || c->second != *result)) {
        replaced = std::move(c->second);
        clients_.erase(c);
      }
      if (result.ok()) clients_[server.ID] = *result;
    }
  }
  // A dead pooled client is closed here, outside the pool lock (closing sends a packet).
  if (replaced != nullptr) replaced->Close().IgnoreError();
  if (!current && result.ok()) {
    // Disconnect or CloseAll ran meanwhile: what they meant to close stays closed, also when
    // it was made after they looked.
    (*result)->Close().IgnoreError();
    result = absl::UnavailableError(absl::StrCat(
        "ssh dial ", joinHostPort(server.Host, server.SSHPort), ": disconnected while connecting"));
  }
  attempt->Finish(result);
  return result;
}

SSHPool::ClientOr SSHPool::establish(const Server& server, std::shared_ptr<SSHClient> pooled) {
  if (pooled != nullptr && pooled->isAlive()) return pooled;
  absl::StatusOr<std::string> keyText = base::ReadFile(server.SSHKeyFile);
  if (!keyText.ok()) return base::Wrap(keyText.status(), "read ssh key");
  absl::StatusOr<ssh_session> session = dial(server, *keyText);
  if (!session.ok()) return session.status();
  return std::shared_ptr<SSHClient>(new SSHClient(server, *session, timeout_));
}

absl::StatusOr<ssh_session> SSHPool::dial(const Server& server, const std::string& keyText) {
  absl::StatusOr<ssh_key> key = parseKey(keyText);
  if (!key.ok()) return base::Wrap(key.status(), "parse ssh key");
  KeyHolder keyHolder{*key};

  const std::string addr = joinHostPort(server.Host, server.SSHPort);
  auto fail = [&](ssh_session s, absl::Status cause) -> absl::Status {
    if (s != nullptr) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    return base::Wrap(cause, "ssh dial " + addr);
  };

  ssh_session s = ssh_new();
  if (s == nullptr) return fail(nullptr, absl::ResourceExhaustedError("cannot allocate session"));
  unsigned int port = static_cast<unsigned int>(server.SSHPort);
  bool processConfig = false;  // the server record alone decides, not ~/.ssh/config
  int strict = 1;
  // Commands are small request/reply exchanges: without TCP_NODELAY, Nagle's algorithm and
  // delayed acknowledgements add about 40 ms to every channel open and exec request.
  int nodelay = 1;
  if (ssh_options_set(s, SSH_OPTIONS_HOST, server.Host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, server.SSHUser.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts_.c_str()) != SSH_OK ||
      // The one known-hosts file is the whole store; the system-wide one is not consulted.
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay) != SSH_OK) {
    return fail(s, sshError(s, "invalid connection settings"));
  }

  // One budget for TCP connect, handshake and authentication together: each step gets
  // what the earlier ones left.
  const absl::Time deadline = absl::Now() + timeout_;
  auto remaining = [&] { return deadline - absl::Now(); };
  setSessionTimeout(s, remaining());
  if (ssh_connect(s) != SSH_OK) {
    // libssh's own clock may give up a moment before ours does: its "Timeout ..." text counts
    // as the budget running out too.
    const bool timedOut =
        remaining() <= absl::ZeroDuration() || absl::StartsWith(ssh_get_error(s), "Timeout");
    return fail(s, timedOut ? absl::DeadlineExceededError(
                                  absl::StrCat("timed out after ", absl::FormatDuration(timeout_),
                                               ": ", ssh_get_error(s)))
                            : sshError(s, "connect failed"));
  }
  if (absl::Status st = checkHostKey(s, addr, knownHosts_); !st.ok()) return fail(s, st);
  if (remaining() <= absl::ZeroDuration()) {
    return fail(s, absl::DeadlineExceededError(
                       absl::StrCat("timed out after ", absl::FormatDuration(timeout_))));
  }
  setSessionTimeout(s, remaining());
  int rc = ssh_userauth_publickey(s, nullptr, keyHolder.key);
  if (rc != SSH_AUTH_SUCCESS) {
    absl::Status cause;
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      cause = absl::PermissionDeniedError(
          absl::StrCat("public key authentication as ", server.SSHUser, " refused"));
    } else if (remaining() <= absl::ZeroDuration()) {
      cause = absl::DeadlineExceededError(
          absl::StrCat("timed out after ", absl::FormatDuration(timeout_)));
    } else {
      cause = sshError(s, "authentication failed");
    }
    return fail(s, cause);
  }
  setSessionTimeout(s, timeout_);
  return s;
}

void SSHPool::Disconnect(int64_t serverID) {
  std::shared_ptr<SSHClient> client;
  {
    absl::MutexLock lock(&mu_);
    // An attempt in progress is disowned: its outcome will not be stored.
    attempts_.erase(serverID);
    auto it = clients_.find(serverID);
    if (it == clients_.end()) return;
    client = std::move(it->second);
    clients_.erase(it);
  }
  client->Close().IgnoreError();
}

size_t SSHPool::size() {
  absl::MutexLock lock(&mu_);
  return clients_.size();
}

void SSHPool::CloseAll() {
  std::map<int64_t, std::shared_ptr<SSHClient>> clients;
  {
    absl::MutexLock lock(&mu_);
    attempts_.clear();
    clients.swap(clients_);
  }
  for (auto& [id, client] : clients) client->Close().IgnoreError();
}

// ---------------------------------------------------------------- SSHClient

SSHClient::~SSHClient() {
  absl::MutexLock lock(&mu_);
  closeLocked();
}

void SSHClient::closeLocked() {
  if (session_ == nullptr) return;
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
}

absl::Status SSHClient::Close() {
  absl::MutexLock lock(&mu_);
  // libssh reports nothing from closing the transport, so there is no error to pass on.
  closeLocked();
  return absl::OkStatus();
}

bool SSHClient::isAlive() {
  absl::MutexLock lock(&mu_);
  if (session_ == nullptr || !ssh_is_connected(session_)) return false;
  setSessionTimeout(session_, timeout_);
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) return false;
  bool alive = ssh_channel_open_session(ch) == SSH_OK;
  if (alive) ssh_channel_close(ch);
  ssh_channel_free(ch);
  return alive;
}

namespace {

// What the remote side reported on one exec channel; filled by libssh's callbacks.
struct ExecState {
  std::string out;
  std::string err;
  bool eof = false;
  bool closed = false;
  bool gotStatus = false;
  int status = 0;
  std::string signal;
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* st = static_cast<ExecState*>(user);
  (isStderr ? st->err : st->out).append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}
void onEof(ssh_session, ssh_channel, void* user) { static_cast<ExecState*>(user)->eof = true; }
void onClose(ssh_session, ssh_channel, void* user) { static_cast<ExecState*>(user)->closed = true; }
void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* st = static_cast<ExecState*>(user);
  st->gotStatus = true;
  st->status = status;
}
void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* user) {
  static_cast<ExecState*>(user)->signal = signal != nullptr ? signal : "";
}

// One exec channel: callbacks detached and the channel closed on every way out, so
// libssh never calls into a finished Exec for packets that arrive later.
class ExecChannel {
 public:
  ExecChannel(ssh_session s, ssh_channel ch, ExecState* state) : session_(s), ch_(ch) {
    std::memset(&cb_, 0, sizeof cb_);
    cb_.userdata = state;
    cb_.channel_data_function = onData;
    cb_.channel_eof_function = onEof;
    cb_.channel_close_function = onClose;
    cb_.channel_exit_status_function = onExitStatus;
    cb_.channel_exit_signal_function = onExitSignal;
    ssh_callbacks_init(&cb_);
    ssh_set_channel_callbacks(ch_, &cb_);
  }
  ~ExecChannel() {
    if (event_ != nullptr) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
    }
    ssh_remove_channel_callbacks(ch_, &cb_);
    ssh_channel_close(ch_);
    ssh_channel_free(ch_);
  }
  ExecChannel(const ExecChannel&) = delete;
  ExecChannel& operator=(const ExecChannel&) = delete;

  ssh_channel get() const { return ch_; }

  // Waits up to `d` for packets and runs the callbacks for what arrived.
  absl::Status poll(absl::Duration d) {
    if (event_ == nullptr) {
      event_ = ssh_event_new();
      if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) {
        return absl::InternalError("cannot watch the connection");
      }
    }
    int ms = static_cast<int>(std::max<int64_t>(1, absl::ToInt64Milliseconds(d)));
    if (ssh_event_dopoll(event_, ms) == SSH_ERROR || !ssh_is_connected(session_)) {
      return sshError(session_, "connection lost");
    }
    return absl::OkStatus();
  }

 private:
  ssh_session session_;
  ssh_channel ch_;
  ssh_event event_ = nullptr;
  struct ssh_channel_callbacks_struct cb_;
};

}  // namespace

absl::StatusOr<SSHResult> SSHClient::Exec(const base::Context& ctx, const std::string& command) {
  absl::MutexLock lock(&mu_);
  if (session_ == nullptr) return absl::FailedPreconditionError("ssh client not connected");
  if (absl::Status e = ctx.Err(); !e.ok()) return e;

  // Blocking calls (channel open, the exec request) end by the context's deadline too.
  setSessionTimeout(session_, std::min(timeout_, ctx.Remaining()));
  ssh_channel raw = ssh_channel_new(session_);
  if (raw == nullptr) return base::Wrap(sshError(session_, "no channel"), "create session");
  if (ssh_channel_open_session(raw) != SSH_OK) {
    absl::Status s = sshError(session_, "channel open refused");
    ssh_channel_free(raw);
    if (absl::Status e = ctx.Err(); !e.ok()) return e;
    return base::Wrap(s, "create session");
  }
  ExecState state;
  ExecChannel ch(session_, raw, &state);

  const absl::Time start = absl::Now();
  auto killed = [&](absl::Status ctxErr) {
    // Best effort: the command may be gone already, and the context's error is the answer.
    ssh_channel_request_send_signal(ch.get(), "KILL");
    return ctxErr;
  };
  // Standard input stays empty: EOF follows the exec request at once.
  if (ssh_channel_request_exec(ch.get(), command.c_str()) != SSH_OK) {
    if (absl::Status e = ctx.Err(); !e.ok()) return killed(e);
    return base::Wrap(sshError(session_, "exec request refused"), "exec command");
  }
  ssh_channel_send_eof(ch.get());

  while (!state.closed && !(state.eof && (state.gotStatus || !state.signal.empty()))) {
    if (absl::Status e = ctx.Err(); !e.ok()) return killed(e);
    absl::Duration wait = std::min(kPollSlice, ctx.Remaining());
    if (absl::Status s = ch.poll(wait); !s.ok()) {
      if (absl::Status e = ctx.Err(); !e.ok()) return e;
      return base::Wrap(s, "exec command");
    }
  }

  SSHResult result;
  result.Stdout = std::move(state.out);
  result.Stderr = std::move(state.err);
  result.Duration = absl::Now() - start;
  if (state.gotStatus) {
    result.ExitCode = state.status;
  } else if (!state.signal.empty()) {
    result.ExitCode = SignalExitCode(state.signal);
  } else {
    return absl::UnavailableError(
        "exec command: the remote side closed the channel without an exit status");
  }
  return result;
}

absl::StatusOr<std::string> SSHClient::ExecSimple(const base::Context& ctx,
                                                  const std::string& command) {
  absl::StatusOr<SSHResult> r = Exec(ctx, command);
  if (!r.ok()) return r.status();
  if (r->ExitCode != 0) {
    return absl::UnknownError(
        absl::StrFormat("command failed (exit %d): %s", r->ExitCode, r->Stderr));
  }
  return std::string(absl::StripAsciiWhitespace(r->Stdout));
}

}  // namespace trevik::infra
