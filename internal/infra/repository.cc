// The repository operations of Store: one bound statement each, on a leased connection.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "internal/base/status.h"
#include "internal/infra/sqlite_error.h"
#include "internal/infra/store.h"

namespace trevik::infra {

namespace {

// nullString: the optional text columns hold NULL, never the empty text.
std::optional<std::string> nullString(const std::string& s) {
  // Pairs with Row::NullText, which turns NULL back into "", so an empty field survives a write
  // and a read unchanged.
  if (s.empty()) return std::nullopt;
  return s;
}

// One prepared statement; finalized when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  // The source gives up its handle, so the statement is finalized once. The bind position is not
  // carried over and starts again at 0, so a statement has to be moved before its first bind, as
  // Prepare does when it returns.
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), bindErr_(o.bindErr_) {
    o.stmt_ = nullptr;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  }

  static absl::StatusOr<Stmt> Prepare(sqlite3* conn, absl::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed explicitly because a string_view need not end in a NUL. The null tail
    // argument means that text after the first statement would be ignored.
    int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    // SQLite leaves the handle null when preparing fails, so there is nothing to finalize on this
    // path.
    if (rc != SQLITE_OK) return SqliteStatus(conn, rc);
    return Stmt(conn, stmt);
  }

  // Parameters are numbered from 1 in the order they are bound.
  Stmt& Int(int64_t v) { return check(sqlite3_bind_int64(stmt_, ++next_, v)); }
  Stmt& Bool(bool v) { return Int(v ? 1 : 0); }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as the
  // string from nullString or FormatDBTime may die before the statement runs. An empty string is
  // bound as empty text, not as NULL.
  Stmt& Text(const std::string& v) {
    return check(
        sqlite3_bind_text(stmt_, ++next_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  // Both branches use up one position, so a missing value does not shift the parameters after it.
  Stmt& Text(const std::optional<std::string>& v) {
    if (!v.has_value()) return check(sqlite3_bind_null(stmt_, ++next_));
    return Text(*v);
  }
  Stmt& Time(absl::Time t) { return Text(FormatDBTime(t, absl::LocalTimeZone())); }

  // Runs a statement that returns no rows.
  absl::Status Exec() {
    // Bind calls return the statement for chaining and cannot report errors themselves. A failure
    // among them surfaces here, before the statement is stepped, so no write happens with a
    // parameter missing.
    if (bindErr_ != SQLITE_OK) return SqliteStatus(conn_, bindErr_);
    int rc = sqlite3_step(stmt_);
    // The statement is stepped once. A returned row counts as success too, and its contents are
    // ignored.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return SqliteStatus(conn_, rc);
    return absl::OkStatus();
  }

  // Moves to the next row: true with a row, false at the end, or the error.
  absl::StatusOr<bool> Next() {
    // The same deferred bind check as in Exec, repeated on each call because the error stays set.
    if (bindErr_ != SQLITE_OK) return SqliteStatus(conn_, bindErr_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return SqliteStatus(conn_, rc);
  }

  // For the row readers. The handle stays owned by this object, and its columns can be read only
  // after Next has returned true and before the following step.
  sqlite3_stmt* get() const { return stmt_; }

 private:
  Stmt& check(int rc) {
    // Keeps the first failure, since later ones may only follow from it. Binding one value too
    // many, for instance, records SQLITE_RANGE.
    if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
    return *this;
  }

  sqlite3* conn_;
  sqlite3_stmt* stmt_;
  int next_ = 0;
  int bindErr_ = SQLITE_OK;
};

// Reads the columns of the current row in select-list order, remembering the first value
// that does not fit its field.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int64_t Int() {
    // The column is consumed before its value is judged, so the reads that follow stay aligned
    // even after a failure.
    int i = col_++;
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt_, i);
      // SQLite types belong to values rather than columns, so a number may be stored as text. "22"
      // reads as 22, while "abc" is recorded as a failure and reads as 0.
      case SQLITE_TEXT: {
        int64_t v = 0;
        if (absl::SimpleAtoi(text(i), &v)) return v;
        fail(i, absl::StrCat("converting text \"", text(i), "\" to an integer"));
        return 0;
      }
      case SQLITE_NULL:
        fail(i, "converting NULL to an integer is unsupported");
        return 0;
      // Floats and blobs end here; a float is refused rather than truncated.
      default:
        fail(i, "unsupported value for an integer");
        return 0;
    }
  }

  bool Bool() {
    // Remembers the index because Int moves past the column, and the error must name this one. A 2
    // in has_incus gives "column 7 (has_incus): converting 2 to a boolean", counting from 0.
    int i = col_;
    int64_t v = Int();
    if (ok() && v != 0 && v != 1) fail(i, absl::StrCat("converting ", v, " to a boolean"));
    return v == 1;
  }

  // A NOT NULL text column.
  std::string Text() {
    int i = col_++;
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
      fail(i, "converting NULL to a string is unsupported");
      return {};
    }
    return text(i);
  }

  // A nullable text column: NULL reads as the empty string.
  std::string NullText() {
    int i = col_++;
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return {};
    return text(i);
  }

  absl::Time Time() {
    int i = col_++;
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
      fail(i, "converting NULL to a time is unsupported");
      // A placeholder; the recorded failure makes the reader discard the whole record.
      return ZeroTime();
    }
    return ParseDBTime(text(i));
  }

  bool ok() const { return err_.ok(); }
  const absl::Status& status() const { return err_; }

 private:
  std::string text(int i) {
    // The order matters: sqlite3_column_text may convert the value, and sqlite3_column_bytes then
    // gives the length of the converted text. The bytes are copied because SQLite's pointer is
    // valid only until the next step, conversion or finalize. Using the length also keeps embedded
    // NULs.
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }
  void fail(int i, const std::string& why) {
    // Later failures are dropped, so the status names the leftmost bad column.
    if (err_.ok()) {
      err_ = absl::InvalidArgumentError(
          absl::StrCat("column ", i, " (", sqlite3_column_name(stmt_, i), "): ", why));
    }
  }

  sqlite3_stmt* stmt_;
  int col_ = 0;
  absl::Status err_;
};

// These names must stay in the order in which readServer consumes them. Row goes by position, so
// swapping two text columns here would fill the wrong fields without an error.
constexpr absl::string_view kServerColumns =
    "id, name, host, vpn_ip, ssh_port, ssh_user, ssh_key_file, has_incus, has_nginx, status, "
    "created_at, updated_at";
// Tied to the order of reads in readContainer.
constexpr absl::string_view kContainerColumns =
    "id, server_id, name, incus_name, ip, vpn_ip, image, status, created_at, updated_at";
// Tied to the order of reads in readNginx.
constexpr absl::string_view kNginxColumns =
    "id, server_id, domain, type, template, upstream, ssl_enabled, config_content, status, "
    "created_at, updated_at";

absl::StatusOr<Server> readServer(sqlite3_stmt* stmt) {
  Row r(stmt);
  Server s;
  s.ID = r.Int();
  s.Name = r.Text();
  s.Host = r.Text();
  s.VpnIP = r.NullText();
  s.SSHPort = static_cast<int>(r.Int());
  s.SSHUser = r.Text();
  s.SSHKeyFile = r.Text();
  s.HasIncus = r.Bool();
  s.HasNginx = r.Bool();
  s.Status = r.Text();
  s.CreatedAt = r.Time();
  s.UpdatedAt = r.Time();
  // One check after all the reads is enough because Row remembers the first failure; a partly
  // filled record is not returned.
  if (!r.ok()) return r.status();
  return s;
}

absl::StatusOr<Container> readContainer(sqlite3_stmt* stmt) {
  Row r(stmt);
  Container c;
  c.ID = r.Int();
  c.ServerID = r.Int();
  c.Name = r.Text();
  c.IncusName = r.Text();
  c.IP = r.NullText();
  c.VpnIP = r.NullText();
  // CreateContainer stores an empty image as empty text, but a NULL is accepted here as well and
  // reads the same.
  c.Image = r.NullText();
  c.Status = r.Text();
  c.CreatedAt = r.Time();
  c.UpdatedAt = r.Time();
  if (!r.ok()) return r.status();
  return c;
}

absl::StatusOr<NginxConfig> readNginx(sqlite3_stmt* stmt) {
  Row r(stmt);
  NginxConfig n;
  n.ID = r.Int();
  n.ServerID = r.Int();
  n.Domain = r.Text();
  n.Type = r.Text();
  n.Template = r.NullText();
  n.Upstream = r.NullText();
  n.SSLEnabled = r.Bool();
  n.ConfigContent = r.NullText();
  n.Status = r.Text();
  n.CreatedAt = r.Time();
  n.UpdatedAt = r.Time();
  if (!r.ok()) return r.status();
  return n;
}

// Runs a statement that returns no rows on a leased connection; with `rowid`, the id of the
// row it inserted is stored there. Errors carry `what`.
template <typename Bind>
absl::Status execute(absl::StatusOr<Store::Lease> conn, std::string_view what,
                     absl::string_view sql, Bind bind, int64_t* rowid = nullptr) {
  if (!conn.ok()) return base::Wrap(conn.status(), what);
  // The statement is a local and the lease a parameter, so the statement is finalized before the
  // lease is destroyed.
  absl::StatusOr<Stmt> stmt = Stmt::Prepare(conn->get(), sql);
  if (!stmt.ok()) return base::Wrap(stmt.status(), what);
  // Bind results are not looked at here; Exec returns the first bind error.
  bind(*stmt);
  if (absl::Status st = stmt->Exec(); !st.ok()) return base::Wrap(st, what);
  // SQLite keeps this id per connection, so it must be read while the lease is still held, before
  // another insert can run on the same connection. On failure the caller's id is left as it was.
  if (rowid != nullptr) *rowid = sqlite3_last_insert_rowid(conn->get());
  return absl::OkStatus();
}

// Runs a select that yields at most one row.
template <typename T, typename Bind>
absl::StatusOr<std::optional<T>> getOne(absl::StatusOr<Store::Lease> conn, std::string_view what,
                                        absl::string_view sql,
                                        absl::StatusOr<T> (*read)(sqlite3_stmt*), Bind bind) {
  if (!conn.ok()) return base::Wrap(conn.status(), what);
  absl::StatusOr<Stmt> stmt = Stmt::Prepare(conn->get(), sql);
  if (!stmt.ok()) return base::Wrap(stmt.status(), what);
  bind(*stmt);
  absl::StatusOr<bool> row = stmt->Next();
  if (!row.ok()) return base::Wrap(row.status(), what);
  // No matching row is a success holding nullopt, which callers can tell apart from an error
  // status.
  if (!*row) return std::optional<T>();
  // Must run before the statement is stepped again or finalized, as it reads the current row.
  absl::StatusOr<T> value = read(stmt->get());
  if (!value.ok()) return base::Wrap(value.status(), what);
  return std::optional<T>(*std::move(value));
}

// Runs a select and reads every row; any failure drops what was read so far. A row that does
// not read is reported under `scanWhat`.
template <typename T, typename Bind>
absl::StatusOr<std::vector<T>> getAll(absl::StatusOr<Store::Lease> conn, std::string_view what,
                                      std::string_view scanWhat, absl::string_view sql,
                                      absl::StatusOr<T> (*read)(sqlite3_stmt*), Bind bind) {
  if (!conn.ok()) return base::Wrap(conn.status(), what);
  absl::StatusOr<Stmt> stmt = Stmt::Prepare(conn->get(), sql);
  if (!stmt.ok()) return base::Wrap(stmt.status(), what);
  bind(*stmt);
  // Stays empty when nothing matches, and that is returned as a success.
  std::vector<T> out;
  while (true) {
    absl::StatusOr<bool> row = stmt->Next();
    if (!row.ok()) return base::Wrap(row.status(), what);
    if (!*row) break;
    absl::StatusOr<T> value = read(stmt->get());
    if (!value.ok()) return base::Wrap(value.status(), scanWhat);
    out.push_back(*std::move(value));
  }
  return out;
}

void noBind(Stmt&) {}

// The columns of a site after its server id, as both the insert and the update write them.
void bindNginxFields(Stmt& st, const NginxConfig& n) {
  // Fills parameters 1 to 8, so both statements must list these columns first and in this order.
  // The caller goes on from 9: the insert binds its two times as 9 and 10, the update binds its
  // time as 9 and the row id as 10.
  st.Int(n.ServerID)
      .Text(n.Domain)
      .Text(n.Type)
      .Text(nullString(n.Template))
      .Text(nullString(n.Upstream))
      .Bool(n.SSLEnabled)
      .Text(nullString(n.ConfigContent))
      .Text(n.Status);
}

}  // namespace

// ---- servers ----

absl::Status Store::CreateServer(Server& s) {
  // The clock is read once, so created_at and updated_at start out equal and the caller's record
  // gets the same instant.
  absl::Time t = now();
  absl::Status st = execute(
      acquire(), "insert server",
      "INSERT INTO servers (name, host, vpn_ip, ssh_port, ssh_user, ssh_key_file, has_incus, "
      "has_nginx, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      [&](Stmt& q) {
        q.Text(s.Name)
            .Text(s.Host)
            .Text(nullString(s.VpnIP))
            .Int(s.SSHPort)
            .Text(s.SSHUser)
            .Text(s.SSHKeyFile)
            .Bool(s.HasIncus)
            .Bool(s.HasNginx)
            .Text(s.Status)
            .Time(t)
            .Time(t);
      },
      &s.ID);
  // On failure the caller's record keeps its old id and times.
  if (!st.ok()) return st;
  s.CreatedAt = t;
  s.UpdatedAt = t;
  return absl::OkStatus();
}

absl::StatusOr<std::optional<Server>> Store::GetServer(int64_t id) {
  // The concatenated SQL is a temporary that lives until the end of this full expression, so the
  // view passed to getOne stays valid throughout the call.
  return getOne<Server>(acquire(), "get server",
                        absl::StrCat("SELECT ", kServerColumns, " FROM servers WHERE id = ?"),
                        readServer, [&](Stmt& q) { q.Int(id); });
}

absl::StatusOr<std::vector<Server>> Store::ListServers() {
  return getAll<Server>(acquire(), "list servers", "scan server",
                        absl::StrCat("SELECT ", kServerColumns, " FROM servers ORDER BY name"),
                        readServer, noBind);
}

absl::Status Store::UpdateServerStatus(int64_t id, const ServerStatus& status) {
  // The time is taken while binding, after a connection was obtained, so waiting for one does not
  // make it stale. An id that matches no row still gives OK.
  return execute(acquire(), "update server status",
                 "UPDATE servers SET status = ?, updated_at = ? WHERE id = ?",
                 [&](Stmt& q) { q.Text(status).Time(now()).Int(id); });
}

absl::Status Store::DeleteServer(int64_t id) {
  // Deleting an id that does not exist also returns OK, because the number of changed rows is not
  // examined.
  return execute(acquire(), "delete server", "DELETE FROM servers WHERE id = ?",
                 [&](Stmt& q) { q.Int(id); });
}

// ---- containers ----

absl::Status Store::CreateContainer(Container& c) {
  absl::Time t = now();
  // The image is written as text even when empty; only the addresses become NULL.
  absl::Status st = execute(
      acquire(), "insert container",
      "INSERT INTO containers (server_id, name, incus_name, ip, vpn_ip, image, status, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      [&](Stmt& q) {
        q.Int(c.ServerID)
            .Text(c.Name)
            .Text(c.IncusName)
            .Text(nullString(c.IP))
            .Text(nullString(c.VpnIP))
            .Text(c.Image)
            .Text(c.Status)
            .Time(t)
            .Time(t);
      },
      &c.ID);
  // The id was stored by execute; the times follow only once the insert has succeeded.
  if (!st.ok()) return st;
  c.CreatedAt = t;
  c.UpdatedAt = t;
  return absl::OkStatus();
}

absl::StatusOr<std::optional<Container>> Store::GetContainer(int64_t id) {
  return getOne<Container>(
      acquire(), "get container",
      absl::StrCat("SELECT ", kContainerColumns, " FROM containers WHERE id = ?"), readContainer,
      [&](Stmt& q) { q.Int(id); });
}

absl::StatusOr<std::vector<Container>> Store::ListContainersByServer(int64_t serverID) {
  // A server id without containers, known or not, yields an empty list rather than an error.
  return getAll<Container>(acquire(), "list containers", "scan container",
                           absl::StrCat("SELECT ", kContainerColumns,
                                        " FROM containers WHERE server_id = ? ORDER BY name"),
                           readContainer, [&](Stmt& q) { q.Int(serverID); });
}

absl::StatusOr<std::vector<Container>> Store::ListAllContainers() {
  // Sorting by server id first keeps the containers of one server together, by name within it.
  return getAll<Container>(
      acquire(), "list all containers", "scan container",
      absl::StrCat("SELECT ", kContainerColumns, " FROM containers ORDER BY server_id, name"),
      readContainer, noBind);
}

absl::Status Store::UpdateContainerStatus(int64_t id, const ContainerStatus& status) {
  // As with servers, the time is read during binding and a missing id is not reported.
  return execute(acquire(), "update container status",
                 "UPDATE containers SET status = ?, updated_at = ? WHERE id = ?",
                 [&](Stmt& q) { q.Text(status).Time(now()).Int(id); });
}

// ---- nginx sites ----

absl::Status Store::CreateNginxConfig(NginxConfig& n) {
  absl::Time t = now();
  absl::Status st = execute(
      acquire(), "insert nginx config",
      "INSERT INTO nginx_configs (server_id, domain, type, template, upstream, ssl_enabled, "
      "config_content, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      [&](Stmt& q) {
        // Must come before the times, because parameters are numbered by call order.
        bindNginxFields(q, n);
        q.Time(t).Time(t);
      },
      &n.ID);
  if (!st.ok()) return st;
  n.CreatedAt = t;
  n.UpdatedAt = t;
  return absl::OkStatus();
}

absl::StatusOr<std::optional<NginxConfig>> Store::GetNginxConfigByDomain(
    int64_t serverID, const std::string& domain) {
  // The lookup needs both values, so the same domain on another server does not match.
  return getOne<NginxConfig>(acquire(), "get nginx config by domain",
                             absl::StrCat("SELECT ", kNginxColumns,
                                          " FROM nginx_configs WHERE server_id = ? AND domain = ?"),
                             readNginx, [&](Stmt& q) { q.Int(serverID).Text(domain); });
}

absl::StatusOr<std::vector<NginxConfig>> Store::ListNginxConfigsByServer(int64_t serverID) {
  return getAll<NginxConfig>(
      acquire(), "list nginx configs", "scan nginx config",
      absl::StrCat("SELECT ", kNginxColumns,
                   " FROM nginx_configs WHERE server_id = ? ORDER BY domain"),
      readNginx, [&](Stmt& q) { q.Int(serverID); });
}

absl::Status Store::UpdateNginxConfig(NginxConfig& n) {
  absl::Time t = now();
  // Rewrites the whole site, including its server id, so the caller should pass a complete record:
  // an empty template, upstream or config content replaces the stored value with NULL. created_at
  // is left alone.
  absl::Status st =
      execute(acquire(), "update nginx config",
              "UPDATE nginx_configs SET server_id = ?, domain = ?, type = ?, template = ?, "
              "upstream = ?, ssl_enabled = ?, config_content = ?, status = ?, updated_at = ? "
              "WHERE id = ?",
              [&](Stmt& q) {
                bindNginxFields(q, n);
                q.Time(t).Int(n.ID);
              });
  // The record's time moves only when the statement succeeded, which includes the case where no
  // row had this id.
  if (st.ok()) n.UpdatedAt = t;
  return st;
}

}  // namespace trevik::infra
