/*
 * Carries values between MariaDB's client structures and JSON, in both directions. A result column
 * is classed by KindOf; its values then become a Cell, through TextCell for a text row or through
 * BindOut, Grow and OutCell for a prepared statement, and CellJson or AppendCell writes that Cell
 * out. Arguments go the other way, through ArgBinds::Bind. Bound buffers and byte cells point into
 * storage owned elsewhere, which must stay in place while they are in use.
 */
#include "cmd/trevik/db/values.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"

namespace trevik::db {
namespace {

// First buffer of a byte column in a prepared result; rows are fetched one at a time, so the
// longest value is not known in advance and the buffer grows when a value does not fit.
constexpr unsigned long kInitialBytes = 256;

// Type names for Bind's error message; the JSON library itself would call a list "array".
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

Kind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_YEAR:
      // Unsigned values of these widths still fit a signed 64-bit integer.
      return Kind::kInt;
    // Only an unsigned BIGINT needs a kind of its own: it reaches 18446744073709551615, past the
    // signed 64-bit maximum.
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

Json CellJson(const Cell& c) {
  switch (c.Type) {
    case Cell::kNull:
      return Json(nullptr);
    case Cell::kInt:
      return Json(c.Int);
    case Cell::kUInt:
      return Json(c.UInt);
    case Cell::kFloat:
      return FloatValue(c.Float);
    case Cell::kDouble:
      return Json(c.Double);
    case Cell::kTime:
      return Json(FormatDateTime(c.Time));
    case Cell::kBytes:
      return Json(std::string(c.Bytes));
  }
  return Json(nullptr);
}

void AppendCell(std::string& out, const Cell& c) {
  // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room.
  char buf[24];
  switch (c.Type) {
    case Cell::kNull:
      out.append("null");
      return;
    case Cell::kInt:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, c.Int).ptr);
      return;
    case Cell::kUInt:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, c.UInt).ptr);
      return;
    case Cell::kTime:
      // Digits, dashes, colons, T, Z: nothing to escape.
      out.push_back('"');
      out.append(FormatDateTime(c.Time));
      out.push_back('"');
      return;
    case Cell::kBytes:
      protocol::AppendJsonString(out, c.Bytes);
      return;
    // Floats and doubles take the way through Json, so that the protocol's encoder alone decides
    // how they are written.
    default:
      protocol::AppendJson(out, CellJson(c));
      return;
  }
}

// The result is never kNull, even for empty data, so the caller has to handle an SQL NULL before
// coming here.
Cell TextCell(Kind kind, const char* data, unsigned long len) {
  Cell c;
  const char* end = data + len;
  switch (kind) {
    case Kind::kInt: {
      auto [p, ec] = std::from_chars(data, end, c.Int);
      // The whole text must be used up: "12abc" stops after 12 and, like a number out of range,
      // falls through to the bytes case below.
      if (ec == std::errc() && p == end) c.Type = Cell::kInt;
      break;
    }
    case Kind::kUInt: {
      auto [p, ec] = std::from_chars(data, end, c.UInt);
      if (ec == std::errc() && p == end) c.Type = Cell::kUInt;
      break;
    }
    case Kind::kFloat:
      // The copy supplies the terminating zero that strtof needs; data is given by length only.
      c.Float = std::strtof(std::string(data, len).c_str(), nullptr);
      c.Type = Cell::kFloat;
      break;
    case Kind::kDouble:
      c.Double = std::strtod(std::string(data, len).c_str(), nullptr);
      c.Type = Cell::kDouble;
      break;
    case Kind::kTime:
      if (ParseDateTime(data, len, &c.Time)) c.Type = Cell::kTime;
      break;
    case Kind::kBytes:
      break;
  }
  if (c.Type == Cell::kNull) {  // bytes, or a number or date the parser did not take
    c.Type = Cell::kBytes;
    c.Bytes = std::string_view(data, len);
  }
  return c;
}

// The bind keeps pointers into `col`, so `col` must not be moved or copied elsewhere between
// binding and the last fetch.
void BindOut(const MYSQL_FIELD& f, OutColumn& col, MYSQL_BIND& b) {
  std::memset(&b, 0, sizeof b);
  col.Type = KindOf(f);
  col.UnsignedSmall = col.Type == Kind::kInt && (f.flags & UNSIGNED_FLAG);
  b.is_null = &col.IsNull;
  b.length = &col.Length;
  b.error = &col.Error;
  switch (col.Type) {
    case Kind::kInt:
    case Kind::kUInt:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &col.Num;
      b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
      break;
    case Kind::kFloat:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &col.Num;
      break;
    case Kind::kDouble:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &col.Num;
      break;
    case Kind::kTime:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &col.Time;
      b.buffer_length = sizeof col.Time;
      break;
    case Kind::kBytes:
      // A declared length of 40 gives 40 bytes, a huge text column 256, and a length of 0 still 1,
      // so the buffer is never empty.
      col.Bytes.resize(std::clamp<unsigned long>(f.length, 1, kInitialBytes));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = col.Bytes.data();
      b.buffer_length = col.Bytes.size();
      break;
  }
}

bool Grow(OutColumn& col, MYSQL_BIND& b) {
  // Length is the full length of the value, even when only part of it fitted: 300 against a buffer
  // of 256 grows it to 300. For a NULL the length means nothing.
  if (col.Type != Kind::kBytes || col.IsNull || col.Length <= col.Bytes.size()) return false;
  col.Bytes.resize(col.Length);
  // The resize may have moved the bytes, so the old pointer must not be used again.
  b.buffer = col.Bytes.data();
  b.buffer_length = col.Bytes.size();
  return true;
}

Cell OutCell(const OutColumn& col) {
  Cell c;
  if (col.IsNull) return c;
  switch (col.Type) {
    case Kind::kInt:
      c.Type = Cell::kInt;
      c.Int = col.UnsignedSmall ? static_cast<int64_t>(col.Num.UInt)
                                : static_cast<int64_t>(col.Num.Int);
      break;
    case Kind::kUInt:
      c.Type = Cell::kUInt;
      c.UInt = col.Num.UInt;
      break;
    case Kind::kFloat:
      c.Type = Cell::kFloat;
      c.Float = col.Num.Float;
      break;
    case Kind::kDouble:
      c.Type = Cell::kDouble;
      c.Double = col.Num.Double;
      break;
    case Kind::kTime:
      c.Type = Cell::kTime;
      c.Time = col.Time;
      break;
    case Kind::kBytes:
      c.Type = Cell::kBytes;
      // The length is capped because a truncated value reports more bytes than the buffer holds.
      // The view lasts until the column is fetched again or grown.
      c.Bytes = std::string_view(col.Bytes.data(), std::min<size_t>(col.Length, col.Bytes.size()));
      break;
  }
  return c;
}

absl::Status ArgBinds::Bind(const std::vector<Json>& args) {
  // Both vectors get their full size before any address is taken; growing them inside the loop
  // would leave earlier binds pointing at freed numbers.
  binds_.assign(args.size(), MYSQL_BIND{});
  nums_.assign(args.size(), Num{});
  for (size_t k = 0; k < args.size(); ++k) {
    const Json& a = args[k];
    MYSQL_BIND& b = binds_[k];
    switch (a.type()) {
      case Json::value_t::null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Json::value_t::boolean:
        nums_[k].b = a.get<bool>() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &nums_[k].b;
        break;
      case Json::value_t::number_float:
        nums_[k].d = a.get<double>();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &nums_[k].d;
        break;
      case Json::value_t::number_integer:
        nums_[k].i = a.get<int64_t>();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &nums_[k].i;
        break;
      case Json::value_t::number_unsigned:
        // The signed field only carries the bits: 18446744073709551615 is stored as -1, and
        // is_unsigned makes the client library read it as unsigned again.
        nums_[k].i = static_cast<long long>(a.get<uint64_t>());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &nums_[k].i;
        b.is_unsigned = 1;
        break;
      case Json::value_t::string: {
        const std::string& s = a.get_ref<const std::string&>();
        b.buffer_type = MYSQL_TYPE_STRING;
        // The text is not copied, hence the rule that `args` outlives the binds. The cast only
        // satisfies the bind's non-const pointer.
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        break;
      }
      default:
        // Arguments are counted from 1 in the message, so a list at index 0 is reported as $1. The
        // binds are then only partly filled and must not be used.
        return absl::InvalidArgumentError(
            absl::StrCat("converting argument $", k + 1, " type: unsupported type ", typeName(a)));
    }
  }
  return absl::OkStatus();
}

std::string FormatDateTime(const MYSQL_TIME& t) {
  absl::CivilSecond c;
  unsigned long micros = 0;
  // With an all-zero date the time of day and the fraction are dropped too.
  if (t.year == 0 && t.month == 0 && t.day == 0) {
    c = absl::CivilSecond(1, 1, 1, 0, 0, 0);
  } else {
    // Zero months or days (allowed by MariaDB's default mode) roll over like a calendar would.
    c = absl::CivilSecond(t.year, t.month, t.day, t.hour, t.minute, t.second);
    micros = t.second_part % 1000000;
  }
  // Written by hand: this runs for every date cell of a result.
  char buf[32];
  // Writes v right-aligned with leading zeros: put(5, 2, 3) gives "03" at positions 5 and 6.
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
  // 250000 microseconds are first written as ".250000" and then cut to ".25". The cut ends at a
  // non-zero digit, since micros is above zero here.
  if (micros > 0) {
    buf[n++] = '.';
    put(n, 6, static_cast<long>(micros));
    n += 6;
    while (buf[n - 1] == '0') --n;
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

// Checks layout and digits, not ranges, so the all-zero date passes. On failure `out` may be
// partly filled; TextCell then ignores it and keeps the text.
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
  // After the dot come one to six digits, so the length must be 21 to 26.
  if (text[19] != '.' || len > 26 || len == 20) return false;
  unsigned int frac = 0;
  if (!num(20, len - 20, &frac)) return false;
  // Scales to microseconds: ".25" has length 22 and reads as 25, then four rounds make it 250000.
  for (size_t i = len - 20; i < 6; ++i) frac *= 10;
  out->second_part = frac;
  return true;
}

// to_chars gives the shortest digits that identify the float, and reading those back as a double
// makes the encoder print the same digits. One byte of the buffer is held back for the terminator.
Json FloatValue(float f) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, f);
  *end = '\0';
  return Json(std::strtod(buf, nullptr));
}

}  // namespace trevik::db
