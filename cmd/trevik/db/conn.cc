#include "cmd/trevik/db/conn.h"

#include <poll.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <errmsg.h>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"

namespace trevik::db {
namespace {

// Prepared statements kept per connection; the least recently used one is closed beyond this.
constexpr size_t kMaxCachedStatements = 64;

// How a column's values reach JSON.
enum class Kind { kInt, kUInt, kFloat, kDouble, kTime, kBytes };

Kind kindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_YEAR:
      // Unsigned values of these widths still fit a signed 64-bit integer.
      return Kind::kInt;
    case MYSQL_TYPE_LONGLONG:
      return (f.flags & UNSIGNED_FLAG) ? Kind::kUInt : Kind::kInt;
    case MYSQL_TYPE_FLOAT:
      return Kind::kFloat;
    case MYSQL_TYPE_DOUBLE:
      return Kind::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
      return Kind::kTime;
    default:
      // DECIMAL, TIME, character and binary strings, BIT, ENUM, SET, JSON, GEOMETRY.
      return Kind::kBytes;
  }
}

bool isClientError(unsigned int err) { return err >= CR_MIN_ERROR; }

std::vector<std::string> labelsOf(const MYSQL_FIELD* fields, unsigned n) {
  std::vector<std::string> labels;
  labels.reserve(n);
  for (unsigned i = 0; i < n; ++i) labels.emplace_back(fields[i].name, fields[i].name_length);
  return labels;
}

// A column value as the text protocol delivers it.
Json textValue(Kind kind, const char* data, unsigned long len) {
  std::string s(data, len);
  switch (kind) {
    case Kind::kInt: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return Json(v);
      break;
    }
    case Kind::kUInt: {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return Json(v);
      break;
    }
    case Kind::kFloat:
      return FloatValue(std::strtof(s.c_str(), nullptr));
    case Kind::kDouble:
      return Json(std::strtod(s.c_str(), nullptr));
    case Kind::kTime: {
      MYSQL_TIME t;
      if (ParseDateTime(s.data(), s.size(), &t)) return Json(FormatDateTime(t));
      break;
    }
    case Kind::kBytes:
      break;
  }
  return Json(std::move(s));
}

// Output buffers for one column of a prepared statement's result.
struct OutColumn {
  Kind kind = Kind::kBytes;
  union {
    long long i;
    unsigned long long u;
    float f;
    double d;
  } num{};
  MYSQL_TIME time{};
  std::string bytes;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

void bindOut(const MYSQL_FIELD& f, OutColumn& col, MYSQL_BIND& b) {
  std::memset(&b, 0, sizeof b);
  col.kind = kindOf(f);
  b.is_null = &col.isNull;
  b.length = &col.length;
  b.error = &col.error;
  switch (col.kind) {
    case Kind::kInt:
    case Kind::kUInt:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &col.num;
      b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
      break;
    case Kind::kFloat:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &col.num;
      break;
    case Kind::kDouble:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &col.num;
      break;
    case Kind::kTime:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &col.time;
      b.buffer_length = sizeof col.time;
      break;
    case Kind::kBytes:
      // max_length is known because the result was stored with STMT_ATTR_UPDATE_MAX_LENGTH.
      col.bytes.resize(std::max<unsigned long>(f.max_length, 1));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = col.bytes.data();
      b.buffer_length = col.bytes.size();
      break;
  }
}

Json outValue(const OutColumn& col, bool unsignedSmall) {
  if (col.isNull) return Json(nullptr);
  switch (col.kind) {
    case Kind::kInt:
      if (unsignedSmall) return Json(static_cast<int64_t>(col.num.u));
      return Json(static_cast<int64_t>(col.num.i));
    case Kind::kUInt:
      return Json(static_cast<uint64_t>(col.num.u));
    case Kind::kFloat:
      return FloatValue(col.num.f);
    case Kind::kDouble:
      return Json(col.num.d);
    case Kind::kTime:
      return Json(FormatDateTime(col.time));
    case Kind::kBytes:
      return Json(std::string(col.bytes.data(), std::min<size_t>(col.length, col.bytes.size())));
  }
  return Json(nullptr);
}

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    default:
      return v.type_name();
  }
}

}  // namespace

// --- value conversions ---------------------------------------------------------------------

std::string FormatDateTime(const MYSQL_TIME& t) {
  absl::CivilSecond c;
  unsigned long micros = 0;
  if (t.year == 0 && t.month == 0 && t.day == 0) {
    c = absl::CivilSecond(1, 1, 1, 0, 0, 0);
  } else {
    // Zero months or days (allowed by MariaDB's default mode) roll over like a calendar would.
    c = absl::CivilSecond(t.year, t.month, t.day, t.hour, t.minute, t.second);
    micros = t.second_part;
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                        static_cast<int>(c.year()), c.month(), c.day(), c.hour(), c.minute(),
                        c.second());
  std::string out(buf, n);
  if (micros > 0) {
    std::snprintf(buf, sizeof buf, ".%06lu", micros % 1000000);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

bool ParseDateTime(const char* text, size_t len, MYSQL_TIME* out) {
  std::memset(out, 0, sizeof *out);
  auto num = [&](size_t pos, size_t width, unsigned int* v) {
    if (pos + width > len) return false;
    unsigned int x = 0;
    for (size_t i = pos; i < pos + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      x = x * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *v = x;
    return true;
  };
  if (len < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!num(0, 4, &out->year) || !num(5, 2, &out->month) || !num(8, 2, &out->day)) return false;
  if (len == 10) return true;
  if (len < 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return false;
  if (!num(11, 2, &out->hour) || !num(14, 2, &out->minute) || !num(17, 2, &out->second)) {
    return false;
  }
  if (len == 19) return true;
  if (text[19] != '.' || len > 26 || len == 20) return false;
  unsigned int frac = 0;
  if (!num(20, len - 20, &frac)) return false;
  for (size_t i = len - 20; i < 6; ++i) frac *= 10;
  out->second_part = frac;
  return true;
}

Json FloatValue(float f) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, f);
  *end = '\0';
  return Json(std::strtod(buf, nullptr));
}

// --- connection ----------------------------------------------------------------------------

absl::StatusOr<std::unique_ptr<Conn>> Conn::Open(const ConnParams& p) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return absl::ResourceExhaustedError("out of memory");
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Always TCP, as configured: "localhost" would otherwise mean the local socket file.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // Statements come from outside: never let one make the server read files from this host.
  unsigned int localInfile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  const char* host = p.host.empty() ? "localhost" : p.host.c_str();
  const char* database = p.database.empty() ? nullptr : p.database.c_str();
  // No CLIENT_FOUND_ROWS: affected rows count changed rows, not matched ones.
  if (mysql_real_connect(m, host, p.user.c_str(), p.password.c_str(), database,
                         static_cast<unsigned>(p.port), nullptr, 0) == nullptr) {
    absl::Status s = absl::UnavailableError(mysql_error(m));
    mysql_close(m);
    return s;
  }
  return std::unique_ptr<Conn>(new Conn(m));
}

Conn::~Conn() {
  for (auto& [sql, stmt] : lru_) mysql_stmt_close(stmt);
  mysql_close(mysql_);
}

absl::Status Conn::fail(unsigned int err, const char* message, bool scan) {
  if (isClientError(err)) healthy_ = false;
  std::string text = (message != nullptr && *message) ? message : "unknown error";
  return absl::Status(scan ? kScanFailure : absl::StatusCode::kUnknown, text);
}

bool Conn::StillOpen() {
  if (!healthy_) return false;
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) return false;
  // An idle connection has nothing to read: readable means the server closed it (or sent an
  // error such as a kill notice), either way it is no longer usable.
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

absl::Status Conn::Ping() {
  if (mysql_ping(mysql_) != 0) return fail(mysql_errno(mysql_), mysql_error(mysql_), false);
  return absl::OkStatus();
}

absl::StatusOr<QueryResult> Conn::Exec(const std::string& sql, const std::vector<Json>& args) {
  if (args.empty()) return execText(sql);
  return execPrepared(sql, args);
}

absl::StatusOr<QueryResult> Conn::execText(const std::string& sql) {
  QueryResult out;
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    return fail(mysql_errno(mysql_), mysql_error(mysql_), false);
  }
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (res == nullptr) {
    if (mysql_field_count(mysql_) > 0) {
      return fail(mysql_errno(mysql_), mysql_error(mysql_), true);
    }
    out.affectedRows = mysql_affected_rows(mysql_);
    out.insertID = mysql_insert_id(mysql_);
  } else {
    out.hasRows = true;
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> labels = labelsOf(fields, n);
    std::vector<Kind> kinds(n);
    for (unsigned i = 0; i < n; ++i) kinds[i] = kindOf(fields[i]);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      Json obj = Json::object();
      for (unsigned i = 0; i < n; ++i) {
        obj[labels[i]] = row[i] == nullptr ? Json(nullptr) : textValue(kinds[i], row[i], lengths[i]);
      }
      out.rows.push_back(std::move(obj));
    }
    mysql_free_result(res);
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
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return fail(mysql_errno(mysql_), mysql_error(mysql_), false);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    absl::Status s = fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), false);
    mysql_stmt_close(stmt);
    return s;
  }
  my_bool updateMax = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  lru_.emplace_front(sql, stmt);
  stmts_[sql] = lru_.begin();
  if (lru_.size() > kMaxCachedStatements) {
    auto& [oldSql, oldStmt] = lru_.back();
    mysql_stmt_close(oldStmt);
    stmts_.erase(oldSql);
    lru_.pop_back();
  }
  return stmt;
}

void Conn::forget(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it == stmts_.end()) return;
  mysql_stmt_close(it->second->second);
  lru_.erase(it->second);
  stmts_.erase(it);
}

absl::StatusOr<QueryResult> Conn::execPrepared(const std::string& sql,
                                               const std::vector<Json>& args) {
  // Arguments are checked before anything goes to the server.
  std::vector<MYSQL_BIND> in(args.size());
  struct Num {
    double d;
    long long i;
    signed char b;
  };
  std::vector<Num> nums(args.size());
  for (size_t k = 0; k < args.size(); ++k) {
    const Json& a = args[k];
    MYSQL_BIND& b = in[k];
    std::memset(&b, 0, sizeof b);
    switch (a.type()) {
      case Json::value_t::null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Json::value_t::boolean:
        nums[k].b = a.get<bool>() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &nums[k].b;
        break;
      case Json::value_t::number_float:
        nums[k].d = a.get<double>();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &nums[k].d;
        break;
      case Json::value_t::number_integer:
        nums[k].i = a.get<int64_t>();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &nums[k].i;
        break;
      case Json::value_t::number_unsigned:
        nums[k].i = static_cast<long long>(a.get<uint64_t>());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &nums[k].i;
        b.is_unsigned = 1;
        break;
      case Json::value_t::string: {
        const std::string& s = a.get_ref<const std::string&>();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        break;
      }
      default:
        return absl::InvalidArgumentError(absl::StrCat("converting argument $", k + 1,
                                                       " type: unsupported type ", typeName(a)));
    }
  }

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
    return fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), scan);
  };
  if (mysql_stmt_bind_param(stmt, in.data()) != 0) return stmtFail(false);
  if (mysql_stmt_execute(stmt) != 0) {
    absl::Status s = stmtFail(false);
    if (mysql_stmt_errno(stmt) == 1243 /* unknown prepared statement handler */) forget(sql);
    return s;
  }

  QueryResult out;
  unsigned n = mysql_stmt_field_count(stmt);
  if (n == 0) {
    out.affectedRows = mysql_stmt_affected_rows(stmt);
    out.insertID = mysql_stmt_insert_id(stmt);
  } else {
    out.hasRows = true;
    if (mysql_stmt_store_result(stmt) != 0) {
      absl::Status s = stmtFail(true);
      if (healthy_) mysql_stmt_free_result(stmt);
      return s;
    }
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) {
      absl::Status s = stmtFail(true);
      if (healthy_) mysql_stmt_free_result(stmt);
      return s;
    }
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<std::string> labels = labelsOf(fields, n);
    std::vector<OutColumn> cols(n);
    std::vector<MYSQL_BIND> outBinds(n);
    std::vector<bool> unsignedSmall(n);
    for (unsigned i = 0; i < n; ++i) {
      bindOut(fields[i], cols[i], outBinds[i]);
      unsignedSmall[i] = cols[i].kind == Kind::kInt && (fields[i].flags & UNSIGNED_FLAG);
    }
    absl::Status scanErr;
    if (mysql_stmt_bind_result(stmt, outBinds.data()) != 0) {
      scanErr = stmtFail(true);
    } else {
      for (;;) {
        int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) {
          scanErr = stmtFail(true);
          break;
        }
        if (rc == MYSQL_DATA_TRUNCATED) {
          // Only a byte column can outgrow its buffer; fetch it again at its full length.
          for (unsigned i = 0; i < n; ++i) {
            OutColumn& c = cols[i];
            if (c.kind != Kind::kBytes || c.isNull || c.length <= c.bytes.size()) continue;
            c.bytes.resize(c.length);
            outBinds[i].buffer = c.bytes.data();
            outBinds[i].buffer_length = c.bytes.size();
            if (mysql_stmt_fetch_column(stmt, &outBinds[i], i, 0) != 0) {
              scanErr = stmtFail(true);
              break;
            }
          }
          if (!scanErr.ok()) break;
        }
        Json obj = Json::object();
        for (unsigned i = 0; i < n; ++i) obj[labels[i]] = outValue(cols[i], unsignedSmall[i]);
        out.rows.push_back(std::move(obj));
      }
    }
    mysql_free_result(meta);
    if (healthy_) mysql_stmt_free_result(stmt);
    if (!scanErr.ok()) return scanErr;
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
