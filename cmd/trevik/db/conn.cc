#include "cmd/trevik/db/conn.h"

// The connection's socket timeouts are set per call on the client library's I/O layer, whose
// structure this public header of Connector/C describes; mysql_options only sets them for the
// next connect, in whole seconds.
#include <errmsg.h>
#include <fcntl.h>
#include <ma_pvio.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/trevik/db/values.h"
#include "internal/base/spin.h"

namespace trevik::db {
namespace {

// Errors raised by the client library itself (lost connection, protocol out of step, ...), as
// opposed to the server's answers; after one the connection is not trusted again. The server's
// codes lie below 2000 and from 3000 on.
bool isClientError(unsigned int err) {
  return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) ||
         (err >= CER_MIN_ERROR && err <= CR_MARIADB_LAST_ERROR);
}

// Milliseconds left until `deadline`, rounded up so that a time-out fires only once the
// deadline has passed; 0 when it has.
int64_t remainingMs(absl::Time deadline) {
  if (deadline == absl::InfiniteFuture()) return -1;
  absl::Duration left = deadline - absl::Now();
  if (left <= absl::ZeroDuration()) return 0;
  return absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1)));
}

// The client library's socket methods, and a copy of them whose read spins briefly (within the
// process's spinning budget) before the library's own read sleeps in poll: a point select is
// answered within a few hundred microseconds, and a thread woken from sleep pays tens of them.
const PVIO_METHODS* libraryMethods = nullptr;
PVIO_METHODS spinningMethods;

ssize_t spinningRead(MARIADB_PVIO* pvio, uchar* buf, size_t length) {
  const int fd = pvio->mysql != nullptr ? static_cast<int>(mysql_get_socket(pvio->mysql)) : -1;
  base::SpinSlot slot;
  if (slot && fd >= 0) {
    const absl::Time until = absl::Now() + base::kSpinLimit;
    for (;;) {
      ssize_t r = ::recv(fd, buf, length, MSG_DONTWAIT);
      if (r >= 0) {
        slot.Report(true);
        return r;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      if (!base::SpinSlot::StillWanted()) break;
      if (absl::Now() >= until) {
        slot.Report(false);
        break;
      }
      base::SpinPause();
    }
  }
  // Waits with the call's time-out, and reports what went wrong.
  return libraryMethods->read(pvio, buf, length);
}

void useSpinningRead(MARIADB_PVIO* pvio) {
  static const bool copied = [pvio] {
    libraryMethods = pvio->methods;
    spinningMethods = *pvio->methods;
    spinningMethods.read = spinningRead;
    return true;
  }();
  (void)copied;
  // Only sockets of the kind the copy was made from.
  if (pvio->methods == libraryMethods) pvio->methods = &spinningMethods;
}

}  // namespace

Conn::Conn(MYSQL* mysql)
    : mysql_(mysql),
      ownFd_(::fcntl(static_cast<int>(mysql_get_socket(mysql)), F_DUPFD_CLOEXEC, 0)),
      serverThread_(mysql_thread_id(mysql)) {
  // Non-blocking, so that the library waits for the socket with the time-outs set per call
  // (for writes as well as reads) instead of blocking in the system call. The flag belongs to
  // the socket, so setting it through our descriptor sets it for the library's too.
  if (ownFd_ >= 0) ::fcntl(ownFd_, F_SETFL, ::fcntl(ownFd_, F_GETFL) | O_NONBLOCK);
  if (MARIADB_PVIO* pvio = mysql_->net.pvio; pvio != nullptr && pvio->methods != nullptr) {
    useSpinningRead(pvio);
  }
}

absl::StatusOr<std::unique_ptr<Conn>> Conn::Open(const ConnParams& p, absl::Time deadline) {
  absl::Duration bound = std::min(deadline - absl::Now(), kConnectTimeout);
  if (bound <= absl::ZeroDuration()) {
    return absl::DeadlineExceededError("connect timed out before it started");
  }
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return absl::ResourceExhaustedError("out of memory");
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Always TCP, as configured: "localhost" would otherwise mean the local socket file.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // Statements come from outside: never let one make the server read files from this host.
  unsigned int localInfile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  // The connect time-out covers the TCP connect and the server's greeting, the read and write
  // time-outs the authentication exchange after it. Whole seconds, rounded up.
  unsigned int secs = static_cast<unsigned int>(
      std::max<int64_t>(1, absl::ToInt64Seconds(absl::Ceil(bound, absl::Seconds(1)))));
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &secs);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &secs);
  const char* host = p.host.empty() ? "localhost" : p.host.c_str();
  const char* database = p.database.empty() ? nullptr : p.database.c_str();
  absl::Time start = absl::Now();
  // No CLIENT_FOUND_ROWS: affected rows count changed rows, not matched ones.
  if (mysql_real_connect(m, host, p.user.c_str(), p.password.c_str(), database,
                         static_cast<unsigned>(p.port), nullptr, 0) == nullptr) {
    absl::Duration took = absl::Now() - start;
    absl::Status s = isClientError(mysql_errno(m)) && took >= absl::Seconds(secs)
                         ? absl::DeadlineExceededError(absl::StrCat("connect timed out after ",
                                                                    absl::ToInt64Milliseconds(took),
                                                                    " ms: ", mysql_error(m)))
                         : absl::UnavailableError(mysql_error(m));
    mysql_close(m);
    return s;
  }
  return std::unique_ptr<Conn>(new Conn(m));
}

Conn::~Conn() {
  stmts_.clear();
  // The goodbye to the server must not wait for one that stopped answering.
  setDeadline(absl::Now() + absl::Seconds(1), "close");
  mysql_close(mysql_);
  if (ownFd_ >= 0) ::close(ownFd_);
}

void Conn::Abort() {
  aborted_.store(true, std::memory_order_relaxed);
  // Wakes the library's wait on the socket; the descriptor stays open until the destructor.
  if (ownFd_ >= 0) ::shutdown(ownFd_, SHUT_RDWR);
}

bool Conn::setDeadline(absl::Time deadline, const char* what) {
  callDeadline_ = deadline;
  callWhat_ = what;
  int64_t ms = remainingMs(deadline);
  if (ms == 0) return false;
  budgetMs_ = static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
  if (MARIADB_PVIO* pvio = mysql_->net.pvio) {
    pvio->timeout[PVIO_READ_TIMEOUT] = budgetMs_;
    pvio->timeout[PVIO_WRITE_TIMEOUT] = budgetMs_;
  }
  return true;
}

absl::Status Conn::fail(unsigned int err, const char* message, bool scan) {
  if (isClientError(err)) {
    healthy_ = false;
    if (aborted_.load(std::memory_order_relaxed)) {
      return absl::CancelledError("cancelled: the service is stopping");
    }
    // The library reports a read or write that ran out of time as a lost connection.
    if (absl::Now() >= callDeadline_) {
      stranded_ = callWhat_ == std::string_view("statement");
      return absl::DeadlineExceededError(
          absl::StrCat(callWhat_, " timed out after ", budgetMs_, " ms"));
    }
  }
  std::string text = (message != nullptr && *message) ? message : "unknown error";
  return absl::Status(scan ? kScanFailure : absl::StatusCode::kUnknown, text);
}

absl::Status Conn::tooLarge(size_t bytes) {
  // The rest of the result is not read: the connection is out of step and is not reused.
  healthy_ = false;
  if (ownFd_ >= 0) ::shutdown(ownFd_, SHUT_RDWR);
  return absl::ResourceExhaustedError(
      absl::StrCat("result of more than ", bytes, " bytes exceeds the 10 MiB frame limit"));
}

bool Conn::StillOpen() {
  if (!healthy_ || ownFd_ < 0) return false;
  // An idle connection has nothing to read: readable means the server closed it (or sent an
  // error such as a kill notice), either way it is no longer usable.
  struct pollfd p = {ownFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

absl::Status Conn::Ping(absl::Time deadline) {
  if (aborted_.load(std::memory_order_relaxed)) {
    healthy_ = false;
    return absl::CancelledError("cancelled: the service is stopping");
  }
  if (!setDeadline(deadline, "ping")) return absl::DeadlineExceededError("ping timed out");
  if (mysql_ping(mysql_) != 0) return fail(mysql_errno(mysql_), mysql_error(mysql_), false);
  return absl::OkStatus();
}

absl::StatusOr<QueryResult> Conn::Exec(const std::string& sql, const std::vector<Json>& args,
                                       RowForm form, absl::Time deadline, size_t maxBytes) {
  if (aborted_.load(std::memory_order_relaxed)) {
    healthy_ = false;
    return absl::CancelledError("cancelled: the service is stopping");
  }
  if (!setDeadline(deadline, "statement")) {
    return absl::DeadlineExceededError("statement timed out before it was sent");
  }
  auto res = args.empty() ? execText(sql, form, maxBytes) : execPrepared(sql, args, form, maxBytes);
  // A statement without a result set gives the empty list.
  if (res.ok() && form == RowForm::kText && !res->hasRows) res->rowsText = "[]";
  return res;
}

absl::StatusOr<QueryResult> Conn::execText(const std::string& sql, RowForm form, size_t maxBytes) {
  QueryResult out;
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    return fail(mysql_errno(mysql_), mysql_error(mysql_), false);
  }
  // Rows are taken as they arrive, never the whole result at once: a result too large for a
  // frame is noticed while reading it.
  MYSQL_RES* res = mysql_use_result(mysql_);
  if (res == nullptr) {
    if (mysql_field_count(mysql_) > 0) {
      return fail(mysql_errno(mysql_), mysql_error(mysql_), true);
    }
    out.affectedRows = mysql_affected_rows(mysql_);
    out.insertID = mysql_insert_id(mysql_);
  } else {
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<Kind> kinds(n);
    for (unsigned i = 0; i < n; ++i) kinds[i] = KindOf(fields[i]);
    RowSink sink(out, form, fields, n, maxBytes);
    absl::Status err;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      bool fits = sink.add([&](unsigned i) {
        return row[i] == nullptr ? Cell() : TextCell(kinds[i], row[i], lengths[i]);
      });
      if (!fits) {
        err = tooLarge(sink.bytes());
        break;
      }
    }
    if (err.ok() && mysql_errno(mysql_) != 0) {
      err = fail(mysql_errno(mysql_), mysql_error(mysql_), true);
    }
    mysql_free_result(res);
    if (!err.ok()) return err;
    sink.finish();
  }
  // A CALL answers more than one result: read the rest so the connection stays in step.
  while (mysql_more_results(mysql_)) {
    if (mysql_next_result(mysql_) > 0) {
      if (isClientError(mysql_errno(mysql_))) healthy_ = false;
      break;
    }
    if (MYSQL_RES* extra = mysql_store_result(mysql_)) mysql_free_result(extra);
  }
  return out;
}

absl::StatusOr<MYSQL_STMT*> Conn::prepared(const std::string& sql) {
  if (MYSQL_STMT* stmt = stmts_.find(sql)) return stmt;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return fail(mysql_errno(mysql_), mysql_error(mysql_), false);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    absl::Status s = fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), false);
    mysql_stmt_close(stmt);
    return s;
  }
  stmts_.add(sql, stmt);
  return stmt;
}

absl::StatusOr<QueryResult> Conn::execPrepared(const std::string& sql,
                                               const std::vector<Json>& args, RowForm form,
                                               size_t maxBytes) {
  // Arguments are checked before anything goes to the server.
  ArgBinds in;
  if (absl::Status s = in.Bind(args); !s.ok()) return s;
  auto prep = prepared(sql);
  if (!prep.ok()) return prep.status();
  MYSQL_STMT* stmt = *prep;
  unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) {
    return absl::InvalidArgumentError(
        absl::StrCat("expected ", want, " arguments, got ", args.size()));
  }
  // A broken connection takes its statements with it when it is closed, so only a statement
  // the server no longer knows needs forgetting here.
  auto stmtFail = [&](bool scan) {
    // An error in the middle of unbuffered rows is recorded on the connection, not the
    // statement.
    if (mysql_stmt_errno(stmt) == 0) return fail(mysql_errno(mysql_), mysql_error(mysql_), scan);
    return fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), scan);
  };
  if (mysql_stmt_bind_param(stmt, in.data()) != 0) return stmtFail(false);
  if (mysql_stmt_execute(stmt) != 0) {
    absl::Status s = stmtFail(false);
    if (mysql_stmt_errno(stmt) == 1243 /* unknown prepared statement handler */) stmts_.forget(sql);
    return s;
  }

  QueryResult out;
  unsigned n = mysql_stmt_field_count(stmt);
  if (n == 0) {
    out.affectedRows = mysql_stmt_affected_rows(stmt);
    out.insertID = mysql_stmt_insert_id(stmt);
  } else {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) {
      absl::Status s = stmtFail(true);
      if (healthy_) mysql_stmt_free_result(stmt);
      return s;
    }
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    RowSink sink(out, form, fields, n, maxBytes);
    std::vector<OutColumn> cols(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned i = 0; i < n; ++i) BindOut(fields[i], cols[i], binds[i]);
    absl::Status err;
    // Rows are fetched one at a time from the server (unbuffered), as for plain statements.
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) {
      err = stmtFail(true);
    } else {
      for (;;) {
        int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) {
          err = stmtFail(true);
          break;
        }
        if (rc == MYSQL_DATA_TRUNCATED) {
          // Only a byte column can outgrow its buffer: fetch it again at its full length, and
          // keep the larger buffer for the rows that follow.
          bool grown = false;
          for (unsigned i = 0; i < n && err.ok(); ++i) {
            if (!Grow(cols[i], binds[i])) continue;
            grown = true;
            if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0) err = stmtFail(true);
          }
          if (err.ok() && grown && mysql_stmt_bind_result(stmt, binds.data()) != 0) {
            err = stmtFail(true);
          }
          if (!err.ok()) break;
        }
        if (!sink.add([&](unsigned i) { return OutCell(cols[i]); })) {
          err = tooLarge(sink.bytes());
          break;
        }
      }
    }
    mysql_free_result(meta);
    // On a broken connection freeing would try to read the rest of the rows.
    if (healthy_) mysql_stmt_free_result(stmt);
    if (!err.ok()) return err;
    sink.finish();
  }
  while (healthy_ && mysql_stmt_more_results(stmt)) {
    if (mysql_stmt_next_result(stmt) > 0) {
      if (isClientError(mysql_stmt_errno(stmt))) healthy_ = false;
      break;
    }
    mysql_stmt_free_result(stmt);
  }
  return out;
}

}  // namespace trevik::db
