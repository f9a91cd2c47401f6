#include "internal/infra/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "absl/strings/str_format.h"
#include "internal/base/status.h"
#include "internal/infra/migrations.h"
#include "internal/infra/sqlite_error.h"

namespace trevik::infra {

namespace {

// Idle connections kept for reuse; more are opened when threads need them at once.
constexpr size_t kMaxIdle = 4;
constexpr int kBusyTimeoutMs = 5000;

// Creates `dir` and its missing parents with mode 0755 (less the umask, as mkdir -p does);
// directories that exist already are left as they are.
absl::Status makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return absl::OkStatus();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return base::ErrnoStatus(err, "mkdir " + partial.string());
  }
  return absl::OkStatus();
}

// Opens one connection with the settings every connection must have.
absl::StatusOr<sqlite3*> openConnection(const std::string& path) {
  sqlite3* conn = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &conn,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    absl::Status s = SqliteStatus(conn, rc);
    sqlite3_close_v2(conn);
    return s;
  }
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_busy_timeout(conn, kBusyTimeoutMs);
  rc = sqlite3_exec(conn, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    absl::Status s = SqliteStatus(conn, rc);
    sqlite3_close_v2(conn);
    return s;
  }
  return conn;
}

}  // namespace

absl::StatusOr<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (absl::Status s = makeDirs(dir); !s.ok()) return base::Wrap(s, "create db directory");
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return base::Wrap(SqliteStatus(nullptr, rc), "open database");
  }
  std::unique_ptr<Store> db(new Store(path));
  if (absl::Status s = db->ping(); !s.ok()) {
    db->Close().IgnoreError();
    return base::Wrap(s, "ping database");
  }
  if (absl::Status s = db->Migrate(); !s.ok()) {
    db->Close().IgnoreError();
    return base::Wrap(s, "migrate database");
  }
  return db;
}

absl::Status Store::ping() {
  // Reading the schema makes a file that is not a database (or cannot be read) fail now
  // rather than on first use.
  absl::StatusOr<Lease> lease = acquire();
  if (!lease.ok()) return lease.status();
  int rc =
      sqlite3_exec(lease->get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqliteStatus(lease->get(), rc);
  return absl::OkStatus();
}

Store::~Store() { Close().IgnoreError(); }

absl::Status Store::Close() {
  std::vector<sqlite3*> idle;
  {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  absl::Status result;
  for (sqlite3* conn : idle) {
    if (int rc = sqlite3_close_v2(conn); rc != SQLITE_OK && result.ok()) {
      result = SqliteStatus(nullptr, rc);
    }
  }
  return result;
}

absl::StatusOr<Store::Lease> Store::acquire() {
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return absl::FailedPreconditionError("sql: database is closed");
    if (!idle_.empty()) {
      sqlite3* conn = idle_.back();
      idle_.pop_back();
      return Lease(this, conn);
    }
  }
  absl::StatusOr<sqlite3*> conn = openConnection(path_);
  if (!conn.ok()) return conn.status();
  return Lease(this, *conn);
}

void Store::release(sqlite3* conn) {
  {
    absl::MutexLock lock(&mu_);
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(conn);
      return;
    }
  }
  sqlite3_close_v2(conn);
}

Store::Lease::~Lease() {
  if (conn_ != nullptr) db_->release(conn_);
}

absl::Time Store::now() const {
  // Nanoseconds are what the text form can hold; finer ticks would not read back equal.
  return absl::FromUnixNanos(absl::ToUnixNanos(absl::Now()));
}

absl::Status Store::Migrate() {
  absl::StatusOr<Lease> lease = acquire();
  if (!lease.ok())
    return absl::Status(lease.status().code(),
                        absl::StrFormat("migration %d failed: %s", 1, lease.status().message()));
  const auto& statements = MigrationStatements();
  for (size_t i = 0; i < statements.size(); ++i) {
    std::string sql(statements[i]);
    int rc = sqlite3_exec(lease->get(), sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      return base::Wrap(SqliteStatus(lease->get(), rc),
                        absl::StrFormat("migration %d failed", i + 1));
    }
  }
  return absl::OkStatus();
}

}  // namespace trevik::infra
