#include "cmd/trevik/db/conn.h"

#include <errmsg.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Errors raised by the client library itself (lost connection, protocol out of step, ...), as
// opposed to the server's answers; after one the connection is not trusted again. The server's
// codes lie below 2000 and from 3000 on.
bool isClientError(unsigned int err) {
  return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) ||
         (err >= CER_MIN_ERROR && err <= CR_MARIADB_LAST_ERROR);
}

// One value of a result, as either protocol delivered it.
struct Cell {
  enum Type { kNull, kInt, kUInt, kFloat, kDouble, kTime, kBytes } type = kNull;
  int64_t i = 0;
  uint64_t u = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string_view bytes;
};

Json cellJson(const Cell& c) {
  switch (c.type) {
    case Cell::kNull:
      return Json(nullptr);
    case Cell::kInt:
      return Json(c.i);
    case Cell::kUInt:
      return Json(c.u);
    case Cell::kFloat:
      return FloatValue(c.f);
    case Cell::kDouble:
      return Json(c.d);
    case Cell::kTime:
      return Json(FormatDateTime(c.t));
    case Cell::kBytes:
      return Json(std::string(c.bytes));
  }
  return Json(nullptr);
}

// The same value written straight as JSON text, as the protocol's encoder would write it.
void appendCell(std::string& out, const Cell& c) {
  char buf[24];
  switch (c.type) {
    case Cell::kNull:
      out.append("null");
      return;
    case Cell::kInt:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, c.i).ptr);
      return;
    case Cell::kUInt:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, c.u).ptr);
      return;
    case Cell::kTime:
      // Digits, dashes, colons, T, Z: nothing to escape.
      out.push_back('"');
      out.append(FormatDateTime(c.t));
      out.push_back('"');
      return;
    default:
      protocol::AppendJson(out, cellJson(c));
      return;
  }
}

// A column value as the text protocol delivers it.
Cell textCell(Kind kind, const char* data, unsigned long len) {
  Cell c;
  const char* end = data + len;
  switch (kind) {
    case Kind::kInt: {
      auto [p, ec] = std::from_chars(data, end, c.i);
      if (ec == std::errc() && p == end) c.type = Cell::kInt;
      break;
    }
    case Kind::kUInt: {
      auto [p, ec] = std::from_chars(data, end, c.u);
      if (ec == std::errc() && p == end) c.type = Cell::kUInt;
      break;
    }
    case Kind::kFloat:
      c.f = std::strtof(std::string(data, len).c_str(), nullptr);
      c.type = Cell::kFloat;
      break;
    case Kind::kDouble:
      c.d = std::strtod(std::string(data, len).c_str(), nullptr);
      c.type = Cell::kDouble;
      break;
    case Kind::kTime:
      if (ParseDateTime(data, len, &c.t)) c.type = Cell::kTime;
      break;
    case Kind::kBytes:
      break;
  }
  if (c.type == Cell::kNull) {  // bytes, or a number or date the parser did not take
    c.type = Cell::kBytes;
    c.bytes = std::string_view(data, len);
  }
  return c;
}

// Collects the rows of a result either as JSON objects or directly as the JSON text of the
// list, which spares building objects only to write them out again.
class RowSink {
 public:
  RowSink(QueryResult& out, bool asText, const MYSQL_FIELD* fields, unsigned n, uint64_t rows)
      : out_(out), asText_(asText) {
    for (unsigned i = 0; i < n; ++i) labels_.emplace_back(fields[i].name, fields[i].name_length);
    // A row object holds its labels in ascending order; of columns sharing a label only the
    // later one, since it would overwrite the earlier anyway.
    for (unsigned i = 0; i < n; ++i) {
      bool shadowed = false;
      for (unsigned j = i + 1; j < n && !shadowed; ++j) shadowed = labels_[j] == labels_[i];
      if (!shadowed) order_.push_back(i);
    }
    std::sort(order_.begin(), order_.end(),
              [&](unsigned a, unsigned b) { return labels_[a] < labels_[b]; });
    if (asText_) {
      out_.rowsText.reserve(rows * 16 * n + 2);
      out_.rowsText.push_back('[');
      for (const auto& l : labels_) {
        std::string key;
        protocol::AppendJson(key, Json(l));
        key.push_back(':');
        keys_.push_back(std::move(key));
      }
    } else {
      out_.rows.get_ref<Json::array_t&>().reserve(rows);
    }
  }

  template <typename CellOf>
  void add(CellOf cellOf) {
    if (asText_) {
      std::string& t = out_.rowsText;
      t.push_back(first_ ? '{' : ',');
      if (!first_) t.push_back('{');
      first_ = false;
      bool firstCol = true;
      for (unsigned i : order_) {
        if (!firstCol) t.push_back(',');
        firstCol = false;
        t.append(keys_[i]);
        appendCell(t, cellOf(i));
      }
      t.push_back('}');
      return;
    }
    Json obj = Json::object();
    auto& m = obj.get_ref<Json::object_t&>();
    for (unsigned i : order_) m.emplace_hint(m.end(), labels_[i], cellJson(cellOf(i)));
    out_.rows.push_back(std::move(obj));
  }

 private:
  QueryResult& out_;
  const bool asText_;
  bool first_ = true;
  std::vector<std::string> labels_;
  std::vector<std::string> keys_;
  std::vector<unsigned> order_;
};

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

Cell outCell(const OutColumn& col, bool unsignedSmall) {
  Cell c;
  if (col.isNull) return c;
  switch (col.kind) {
    case Kind::kInt:
      c.type = Cell::kInt;
      c.i = unsignedSmall ? static_cast<int64_t>(col.num.u) : static_cast<int64_t>(col.num.i);
      break;
    case Kind::kUInt:
      c.type = Cell::kUInt;
      c.u = col.num.u;
      break;
    case Kind::kFloat:
      c.type = Cell::kFloat;
      c.f = col.num.f;
      break;
    case Kind::kDouble:
      c.type = Cell::kDouble;
      c.d = col.num.d;
      break;
    case Kind::kTime:
      c.type = Cell::kTime;
      c.t = col.time;
      break;
    case Kind::kBytes:
      c.type = Cell::kBytes;
      c.bytes = std::string_view(col.bytes.data(), std::min<size_t>(col.length, col.bytes.size()));
      break;
  }
  return c;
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
    micros = t.second_part % 1000000;
  }
  // Written by hand: this runs for every date cell of a result.
  char buf[32];
  auto put = [&](int pos, int width, long v) {
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[pos + i] = static_cast<char>('0' + v % 10);
  };
  long year = static_cast<long>(c.year());
  if (year < 0 || year > 9999) year = 0;  // not reachable from MariaDB's date range
  put(0, 4, year);
  buf[4] = '-';
  put(5, 2, c.month());
  buf[7] = '-';
  put(8, 2, c.day());
  buf[10] = 'T';
  put(11, 2, c.hour());
  buf[13] = ':';
  put(14, 2, c.minute());
  buf[16] = ':';
  put(17, 2, c.second());
  int n = 19;
  if (micros > 0) {
    buf[n++] = '.';
    put(n, 6, static_cast<long>(micros));
    n += 6;
    while (buf[n - 1] == '0') --n;
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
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

absl::StatusOr<QueryResult> Conn::Exec(const std::string& sql, const std::vector<Json>& args,
                                       bool asText) {
  auto res = args.empty() ? execText(sql, asText) : execPrepared(sql, args, asText);
  if (res.ok() && asText) {
    // A statement without a result set gives the empty list.
    if (res->rowsText.empty()) res->rowsText.push_back('[');
    res->rowsText.push_back(']');
  }
  return res;
}

absl::StatusOr<QueryResult> Conn::execText(const std::string& sql, bool asText) {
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
    std::vector<Kind> kinds(n);
    for (unsigned i = 0; i < n; ++i) kinds[i] = kindOf(fields[i]);
    RowSink sink(out, asText, fields, n, mysql_num_rows(res));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      sink.add([&](unsigned i) {
        return row[i] == nullptr ? Cell() : textCell(kinds[i], row[i], lengths[i]);
      });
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
                                               const std::vector<Json>& args, bool asText) {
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
        return absl::InvalidArgumentError(
            absl::StrCat("converting argument $", k + 1, " type: unsupported type ", typeName(a)));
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
    RowSink sink(out, asText, fields, n, mysql_stmt_num_rows(stmt));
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
        sink.add([&](unsigned i) { return outCell(cols[i], unsignedSmall[i]); });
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
