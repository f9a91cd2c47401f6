#include "cmd/trevik/db/conn.h"

#include <errmsg.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/trevik/db/resolver.h"
#include "cmd/trevik/db/values.h"
#include "internal/base/log.h"

namespace trevik::db {
namespace {

// Errors raised by the client library itself (lost connection, protocol out of step, ...), as
// opposed to the server's answers; after one the connection is not trusted again. The server's
// codes lie below 2000 and from 3000 on.
bool isClientError(unsigned int err) {
  return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) ||
         (err >= CER_MIN_ERROR && err <= CR_MARIADB_LAST_ERROR);
}

int64_t msBetween(absl::Time from, absl::Time to) {
  if (to == absl::InfiniteFuture()) return -1;
  return absl::ToInt64Milliseconds(absl::Ceil(to - from, absl::Milliseconds(1)));
}

// The library's calls that a task makes, each started once and continued until it is done.
// Written as one expression so that each phase names its call once.
#define TREVIK_CALL(startExpr, contExpr)          \
  do {                                            \
    int st_ = inCall_ ? (contExpr) : (startExpr); \
    if (st_ != 0) {                               \
      inCall_ = true;                             \
      wait(st_);                                  \
      return;                                     \
    }                                             \
    inCall_ = false;                              \
    ready = 0;                                    \
  } while (0)

}  // namespace

Conn::Conn(protocol::EventLoop* loop, MYSQL* mysql, ConnOwner* owner)
    : loop_(loop), mysql_(mysql), owner_(owner) {
  deadlineTimer_.SetCallback([this] { expire(); });
  libTimer_.SetCallback([this] {
    if (inCall_) advance(MYSQL_WAIT_TIMEOUT);
  });
}

Conn::~Conn() {
  if (mysql_ != nullptr) mysql_close(mysql_);
}

Conn* Conn::Open(protocol::EventLoop* loop, const ConnParams& p, absl::Time deadline,
                 ConnOwner* owner) {
  MYSQL* m = mysql_init(nullptr);
  auto* c = new Conn(loop, m, owner);
  c->params_ = p;
  c->start_ = absl::Now();
  c->connectDeadline_ = std::min(deadline, c->start_ + kConnectTimeout);
  if (m == nullptr) {
    c->phase_ = kIdle;
    c->healthy_ = false;
    loop->Post([c] { c->owner_->Opened(c, absl::ResourceExhaustedError("out of memory")); });
    return c;
  }
  configure(m);
  // A name is looked up away from the loop (resolver.h); an address is dialled at once.
  const std::string host = p.Host.empty() ? "localhost" : p.Host;
  c->phase_ = HostResolver::IsNumeric(host) ? kConnecting : kResolving;
  if (c->connectDeadline_ <= c->start_) {
    loop->Post([c] {
      c->healthy_ = false;
      c->owner_->Opened(c, absl::DeadlineExceededError("connect timed out before it started"));
    });
    return c;
  }
  loop->Arm(&c->deadlineTimer_, c->connectDeadline_);
  if (c->phase_ == kResolving) {
    HostResolver::Resolve(host, [loop, w = std::weak_ptr<Conn*>(c->token_)](
                                    absl::StatusOr<std::vector<std::string>> r) {
      loop->Post([w, r = std::move(r)]() mutable {
        if (auto t = w.lock()) (*t)->resolved(std::move(r));
      });
    });
    return c;
  }
  // Started from the loop, after the caller has recorded the connection: Opened may come at
  // once (a refused connection).
  loop->Post([c] { c->advance(0); });
  return c;
}

void Conn::configure(MYSQL* m) {
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Always TCP, as configured: "localhost" would otherwise mean the local socket file.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // Statements come from outside: never let one make the server read files from this host.
  unsigned int localInfile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
}

void Conn::resolved(absl::StatusOr<std::vector<std::string>> addresses) {
  if (phase_ != kResolving) return;  // ended meanwhile
  if (!addresses.ok()) {
    loop_->Cancel(&deadlineTimer_);
    healthy_ = false;
    phase_ = kIdle;
    owner_->Opened(this, addresses.status());
    return;
  }
  addresses_ = std::move(*addresses);
  address_ = 0;
  phase_ = kConnecting;
  advance(0);
}

void Conn::endResolving() {
  loop_->Cancel(&deadlineTimer_);
  healthy_ = false;
  phase_ = kIdle;
  owner_->Opened(this, aborted_ ? absl::CancelledError("cancelled: the service is stopping")
                                : absl::DeadlineExceededError(absl::StrCat(
                                      "connect timed out after ", msBetween(start_, absl::Now()),
                                      " ms: looking up '", params_.Host, "'")));
}

bool Conn::nextAddress() {
  if (timedOut_ || aborted_ || address_ + 1 >= addresses_.size()) return false;
  const unsigned int err = mysql_errno(mysql_);
  // Only a refused or unreachable address is worth another: the others would answer alike.
  if (err != CR_CONN_HOST_ERROR && err != CR_CONNECTION_ERROR) return false;
  MYSQL* fresh = mysql_init(nullptr);
  if (fresh == nullptr) return false;
  if (ownFd_) {
    loop_->Unwatch(ownFd_.Get());
    ownFd_.Reset();
  }
  libFd_ = -1;
  mysql_close(mysql_);
  mysql_ = fresh;
  configure(mysql_);
  ++address_;
  return true;
}

bool Conn::syncSocket() {
  const int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd == libFd_ || fd < 0) return static_cast<bool>(ownFd_);
  // A new socket (a first one, or the next address tried while connecting).
  if (ownFd_) loop_->Unwatch(ownFd_.Get());
  libFd_ = fd;
  ownFd_.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!ownFd_) return false;
  return loop_->Watch(ownFd_.Get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI, this);
}

void Conn::wait(int status) {
  waitFor_ = status;
  if (!syncSocket()) {
    TLOG("[db] cannot watch a database connection: {}", std::strerror(errno));
    cutShort();
    return;
  }
  if (status & MYSQL_WAIT_TIMEOUT) {
    loop_->Arm(&libTimer_, absl::Now() + absl::Milliseconds(mysql_get_timeout_value_ms(mysql_)));
  } else {
    loop_->Cancel(&libTimer_);
  }
}

void Conn::OnEvents(uint32_t events) {
  if (!inCall_) return;
  int ready = 0;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ready |= MYSQL_WAIT_READ;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready |= MYSQL_WAIT_WRITE;
  if (events & EPOLLPRI) ready |= MYSQL_WAIT_EXCEPT;
  ready &= waitFor_;
  if (ready != 0) advance(ready);
}

void Conn::expire() {
  if (phase_ == kIdle || phase_ == kClosed) return;
  timedOut_ = true;
  cutShort();
}

void Conn::Abort() {
  aborted_ = true;
  if (phase_ == kIdle || phase_ == kClosed) {
    healthy_ = false;
    if (ownFd_) ::shutdown(ownFd_.Get(), SHUT_RDWR);
    return;
  }
  cutShort();
}

void Conn::cutShort() {
  if (phase_ == kResolving) return endResolving();
  healthy_ = false;
  // The library's waits end at once on a socket shut down: its call in progress fails, and so
  // does every call after it, so the task ends now, as a lost connection.
  if (ownFd_) ::shutdown(ownFd_.Get(), SHUT_RDWR);
  for (int i = 0; i < 64 && inCall_; ++i) {
    advance(waitFor_ | MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  }
  if (inCall_) {
    // The library keeps waiting for something a dead socket cannot give: end the task as if it
    // had failed, and never use (or close) this handle again.
    TLOG("[db] a database call did not end on a closed connection");
    inCall_ = false;
    mysql_ = nullptr;
    finish(absl::UnavailableError("connection lost"));
  }
}

absl::Status Conn::fail(unsigned int err, const char* message, bool scan) {
  if (isClientError(err) || !healthy_) {
    healthy_ = false;
    if (aborted_) return absl::CancelledError("cancelled: the service is stopping");
    if (timedOut_) {
      if (phase_ == kConnecting) {
        return absl::DeadlineExceededError(
            absl::StrCat("connect timed out after ", msBetween(start_, absl::Now()),
                         " ms: ", message != nullptr ? message : ""));
      }
      const bool ping = task_ != nullptr && task_->Ping;
      stranded_ = !ping;
      return absl::DeadlineExceededError(absl::StrCat(ping ? "ping" : "statement",
                                                      " timed out after ",
                                                      msBetween(start_, task_->Deadline), " ms"));
    }
  }
  std::string text = (message != nullptr && *message) ? message : "unknown error";
  return absl::Status(scan ? kScanFailure : absl::StatusCode::kUnknown, text);
}

absl::Status Conn::stmtFail(bool scan) {
  // An error in the middle of unbuffered rows is recorded on the connection, not the statement.
  if (mysql_stmt_errno(stmt_) == 0) return fail(mysql_errno(mysql_), mysql_error(mysql_), scan);
  return fail(mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_), scan);
}

absl::Status Conn::tooLarge(size_t bytes) {
  // The rest of the result is not read: the connection is out of step and is not reused.
  healthy_ = false;
  if (ownFd_) ::shutdown(ownFd_.Get(), SHUT_RDWR);
  return absl::Status(kTooLarge, absl::StrCat("result of more than ", bytes,
                                              " bytes exceeds the 10 MiB frame limit"));
}

bool Conn::Run(Task* task) {
  loop_->Cancel(&idleTimer_);
  if (aborted_) {
    task_ = task;
    phase_ = kQuery;
    finish(absl::CancelledError("cancelled: the service is stopping"));
    return true;
  }
  // An idle connection has nothing to read: readable means the server closed it (or sent an
  // error such as a kill notice), either way it is no longer usable. Looked at only after a
  // pause: a connection handed on within a millisecond of its last answer is the common case
  // under load, and the server has had no time to let it go.
  const absl::Time now = absl::Now();
  struct pollfd p = {ownFd_.Get(), POLLIN, 0};
  if (!healthy_ || !ownFd_ || (now - IdleSince >= kRecheckAfter && ::poll(&p, 1, 0) != 0)) {
    healthy_ = false;
    return false;
  }
  task_ = task;
  start_ = now;
  timedOut_ = false;
  if (task->Deadline <= start_) {
    finish(absl::DeadlineExceededError(task->Ping ? "ping timed out"
                                                  : "statement timed out before it was sent"));
    return true;
  }
  loop_->Arm(&deadlineTimer_, task->Deadline);
  startTask();
  return true;
}

void Conn::startTask() {
  out_ = QueryResult{};
  err_ = absl::OkStatus();
  sink_.reset();
  if (task_->Ping) {
    phase_ = kPing;
  } else if (task_->Args.empty()) {
    phase_ = kQuery;
  } else {
    // Arguments are checked before anything goes to the server.
    if (absl::Status s = in_.Bind(task_->Args); !s.ok()) {
      phase_ = kBindExecute;
      finish(s);
      return;
    }
    stmt_ = stmts_.Find(task_->SQL);
    if (stmt_ != nullptr) {
      phase_ = kBindExecute;
    } else {
      stmt_ = mysql_stmt_init(mysql_);
      if (stmt_ == nullptr) {
        phase_ = kPrepare;
        finish(fail(mysql_errno(mysql_), mysql_error(mysql_), false));
        return;
      }
      phase_ = kPrepare;
    }
  }
  advance(0);
}

void Conn::finishOK() {
  // A statement without a result set gives the empty list.
  if (task_->Form == RowForm::kText && !out_.HasRows) out_.RowsText = "[]";
  task_->Result = std::move(out_);
  finish(absl::OkStatus());
}

void Conn::finish(absl::Status s) {
  loop_->Cancel(&deadlineTimer_);
  loop_->Cancel(&libTimer_);
  if (!s.ok()) task_->Result = std::move(s);
  sink_.reset();
  out_ = QueryResult{};
  Task* t = task_;
  task_ = nullptr;
  stmt_ = nullptr;
  phase_ = kIdle;
  owner_->Finished(this, t);
}

void Conn::advance(int ready) {
  for (;;) {
    switch (phase_) {
      case kResolving:
        return;

      case kConnecting: {
        const char* host = !addresses_.empty()    ? addresses_[address_].c_str()
                           : params_.Host.empty() ? "localhost"
                                                  : params_.Host.c_str();
        const char* database = params_.Database.empty() ? nullptr : params_.Database.c_str();
        // No CLIENT_FOUND_ROWS: affected rows count changed rows, not matched ones.
        TREVIK_CALL(mysql_real_connect_start(&connRet_, mysql_, host, params_.User.c_str(),
                                             params_.Password.c_str(), database,
                                             static_cast<unsigned>(params_.Port), nullptr, 0),
                    mysql_real_connect_cont(&connRet_, mysql_, ready));
        loop_->Cancel(&deadlineTimer_);
        loop_->Cancel(&libTimer_);
        if (connRet_ == nullptr) {
          if (nextAddress()) {
            loop_->Arm(&deadlineTimer_, connectDeadline_);
            break;
          }
          absl::Status s = fail(mysql_errno(mysql_), mysql_error(mysql_), false);
          if (s.code() == absl::StatusCode::kUnknown) s = absl::UnavailableError(s.message());
          healthy_ = false;
          phase_ = kIdle;
          owner_->Opened(this, s);
          return;
        }
        if (!syncSocket()) {
          healthy_ = false;
          phase_ = kIdle;
          owner_->Opened(this, absl::InternalError("cannot watch the database connection"));
          return;
        }
        serverThread_ = mysql_thread_id(mysql_);
        phase_ = kIdle;
        owner_->Opened(this, absl::OkStatus());
        return;
      }

      case kIdle:
      case kClosed:
        return;

      case kPing: {
        int ret = 0;
        TREVIK_CALL(mysql_ping_start(&ret, mysql_), mysql_ping_cont(&ret, mysql_, ready));
        if (ret != 0) return finish(fail(mysql_errno(mysql_), mysql_error(mysql_), false));
        return finish(absl::OkStatus());
      }

      case kQuery: {
        int ret = 0;
        TREVIK_CALL(mysql_real_query_start(&ret, mysql_, task_->SQL.data(), task_->SQL.size()),
                    mysql_real_query_cont(&ret, mysql_, ready));
        if (ret != 0) return finish(fail(mysql_errno(mysql_), mysql_error(mysql_), false));
        // Rows are taken as they arrive, never the whole result at once: a result too large
        // for a frame is noticed while reading it.
        res_ = mysql_use_result(mysql_);
        if (res_ == nullptr) {
          if (mysql_field_count(mysql_) > 0) {
            return finish(fail(mysql_errno(mysql_), mysql_error(mysql_), true));
          }
          out_.AffectedRows = mysql_affected_rows(mysql_);
          out_.InsertID = mysql_insert_id(mysql_);
          phase_ = kNextResult;
          break;
        }
        unsigned n = mysql_num_fields(res_);
        MYSQL_FIELD* fields = mysql_fetch_fields(res_);
        kinds_.assign(n, Kind::kBytes);
        for (unsigned i = 0; i < n; ++i) kinds_[i] = KindOf(fields[i]);
        sink_ = std::make_unique<RowSink>(out_, task_->Form, fields, n, task_->MaxBytes);
        phase_ = kFetchRows;
        break;
      }

      case kFetchRows: {
        TREVIK_CALL(mysql_fetch_row_start(&row_, res_), mysql_fetch_row_cont(&row_, res_, ready));
        if (row_ == nullptr) {
          if (mysql_errno(mysql_) != 0) err_ = fail(mysql_errno(mysql_), mysql_error(mysql_), true);
          phase_ = kFreeResult;
          break;
        }
        unsigned long* lengths = mysql_fetch_lengths(res_);
        MYSQL_ROW row = row_;
        bool fits = sink_->Add([&](unsigned i) {
          return row[i] == nullptr ? Cell() : TextCell(kinds_[i], row[i], lengths[i]);
        });
        if (!fits) {
          err_ = tooLarge(sink_->bytes());
          phase_ = kFreeResult;
        }
        break;
      }

      case kFreeResult: {
        TREVIK_CALL(mysql_free_result_start(res_), mysql_free_result_cont(res_, ready));
        res_ = nullptr;
        if (!err_.ok()) return finish(err_);
        sink_->Finish();
        phase_ = kNextResult;
        break;
      }

      case kNextResult: {
        // A CALL answers more than one result: read the rest so the connection stays in step.
        if (!healthy_ || !mysql_more_results(mysql_)) return finishOK();
        int ret = 0;
        TREVIK_CALL(mysql_next_result_start(&ret, mysql_),
                    mysql_next_result_cont(&ret, mysql_, ready));
        if (ret > 0) {
          if (isClientError(mysql_errno(mysql_))) healthy_ = false;
          return finishOK();
        }
        phase_ = kStoreResult;
        break;
      }

      case kStoreResult: {
        MYSQL_RES* extra = nullptr;
        TREVIK_CALL(mysql_store_result_start(&extra, mysql_),
                    mysql_store_result_cont(&extra, mysql_, ready));
        if (extra != nullptr) mysql_free_result(extra);
        phase_ = kNextResult;
        break;
      }

      case kPrepare: {
        int ret = 0;
        TREVIK_CALL(mysql_stmt_prepare_start(&ret, stmt_, task_->SQL.data(), task_->SQL.size()),
                    mysql_stmt_prepare_cont(&ret, stmt_, ready));
        if (ret != 0) {
          absl::Status s = fail(mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_), false);
          mysql_stmt_close(stmt_);
          stmt_ = nullptr;
          return finish(s);
        }
        stmts_.Add(task_->SQL, stmt_);
        phase_ = kBindExecute;
        break;
      }

      case kBindExecute: {
        unsigned long want = mysql_stmt_param_count(stmt_);
        if (want != task_->Args.size()) {
          return finish(absl::InvalidArgumentError(
              absl::StrCat("expected ", want, " arguments, got ", task_->Args.size())));
        }
        if (mysql_stmt_bind_param(stmt_, in_.data()) != 0) return finish(stmtFail(false));
        phase_ = kExecute;
        break;
      }

      case kExecute: {
        int ret = 0;
        TREVIK_CALL(mysql_stmt_execute_start(&ret, stmt_),
                    mysql_stmt_execute_cont(&ret, stmt_, ready));
        if (ret != 0) {
          absl::Status s = stmtFail(false);
          // A broken connection takes its statements with it when it is closed, so only a
          // statement the server no longer knows needs forgetting here.
          if (mysql_stmt_errno(stmt_) == 1243 /* unknown prepared statement handler */) {
            stmts_.Forget(task_->SQL);
          }
          return finish(s);
        }
        unsigned n = mysql_stmt_field_count(stmt_);
        if (n == 0) {
          out_.AffectedRows = mysql_stmt_affected_rows(stmt_);
          out_.InsertID = mysql_stmt_insert_id(stmt_);
          phase_ = kStmtNextResult;
          break;
        }
        meta_ = mysql_stmt_result_metadata(stmt_);
        if (meta_ == nullptr) {
          err_ = stmtFail(true);
          phase_ = kStmtFreeResult;
          break;
        }
        MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
        sink_ = std::make_unique<RowSink>(out_, task_->Form, fields, n, task_->MaxBytes);
        cols_.assign(n, OutColumn{});
        binds_.assign(n, MYSQL_BIND{});
        for (unsigned i = 0; i < n; ++i) BindOut(fields[i], cols_[i], binds_[i]);
        // Rows are fetched one at a time from the server (unbuffered), as for plain statements.
        if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
          err_ = stmtFail(true);
          phase_ = kStmtFreeResult;
          break;
        }
        phase_ = kStmtFetch;
        break;
      }

      case kStmtFetch: {
        int rc = 0;
        TREVIK_CALL(mysql_stmt_fetch_start(&rc, stmt_), mysql_stmt_fetch_cont(&rc, stmt_, ready));
        if (rc == MYSQL_NO_DATA) {
          phase_ = kStmtFreeResult;
          break;
        }
        if (rc == 1) {
          err_ = stmtFail(true);
          phase_ = kStmtFreeResult;
          break;
        }
        const unsigned n = static_cast<unsigned>(cols_.size());
        if (rc == MYSQL_DATA_TRUNCATED) {
          // Only a byte column can outgrow its buffer: fetch it again at its full length, and
          // keep the larger buffer for the rows that follow.
          bool grown = false;
          for (unsigned i = 0; i < n && err_.ok(); ++i) {
            if (!Grow(cols_[i], binds_[i])) continue;
            grown = true;
            if (mysql_stmt_fetch_column(stmt_, &binds_[i], i, 0) != 0) err_ = stmtFail(true);
          }
          if (err_.ok() && grown && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
            err_ = stmtFail(true);
          }
          if (!err_.ok()) {
            phase_ = kStmtFreeResult;
            break;
          }
        }
        if (!sink_->Add([&](unsigned i) { return OutCell(cols_[i]); })) {
          err_ = tooLarge(sink_->bytes());
          phase_ = kStmtFreeResult;
        }
        break;
      }

      case kStmtFreeResult: {
        if (meta_ != nullptr) {
          mysql_free_result(meta_);
          meta_ = nullptr;
        }
        // On a broken connection freeing would try to read the rest of the rows.
        if (healthy_) {
          my_bool ret = 0;
          TREVIK_CALL(mysql_stmt_free_result_start(&ret, stmt_),
                      mysql_stmt_free_result_cont(&ret, stmt_, ready));
        }
        if (!err_.ok()) return finish(err_);
        if (sink_) sink_->Finish();
        phase_ = kStmtNextResult;
        break;
      }

      case kStmtNextResult: {
        if (!healthy_ || !mysql_stmt_more_results(stmt_)) return finishOK();
        int ret = 0;
        TREVIK_CALL(mysql_stmt_next_result_start(&ret, stmt_),
                    mysql_stmt_next_result_cont(&ret, stmt_, ready));
        if (ret > 0) {
          if (isClientError(mysql_stmt_errno(stmt_))) healthy_ = false;
          return finishOK();
        }
        phase_ = kStmtNextFree;
        break;
      }

      case kStmtNextFree: {
        my_bool ret = 0;
        TREVIK_CALL(mysql_stmt_free_result_start(&ret, stmt_),
                    mysql_stmt_free_result_cont(&ret, stmt_, ready));
        phase_ = kStmtNextResult;
        break;
      }
    }
  }
}

void Conn::Leave(protocol::EventLoop* to) {
  loop_->Cancel(&idleTimer_);
  if (ownFd_) loop_->Unwatch(ownFd_.Get());
  loop_ = to;
}

void Conn::Adopt() {
  if (ownFd_ && !loop_->Watch(ownFd_.Get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI, this)) {
    healthy_ = false;
  }
}

void Conn::Close() {
  if (phase_ == kClosed) return;
  phase_ = kClosed;
  loop_->Cancel(&deadlineTimer_);
  loop_->Cancel(&libTimer_);
  loop_->Cancel(&idleTimer_);
  // The goodbye to the server is a few bytes into an idle socket; one that is not healthy is
  // shut down first, so that nothing waits on it.
  if (!healthy_ && ownFd_) ::shutdown(ownFd_.Get(), SHUT_RDWR);
  if (ownFd_) loop_->Unwatch(ownFd_.Get());
  if (mysql_ != nullptr) {
    stmts_.Clear();
    mysql_close(mysql_);
    mysql_ = nullptr;
  }
  loop_->DeleteLater(std::unique_ptr<Watcher>(this));
}

}  // namespace trevik::db
