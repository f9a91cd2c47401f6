// How MariaDB values become JSON: one Cell per value, from either protocol (text rows of a plain
// statement, bound result buffers of a prepared one), written as the protocol's encoder would
// write it. Also the binding of JSON arguments to a prepared statement's parameters. Pure
// functions and plain buffers: each object belongs to the statement being read.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/protocol/message.h"

namespace trevik::db {

using protocol::Json;

// How a column's values reach JSON.
enum class Kind { kInt, kUInt, kFloat, kDouble, kTime, kBytes };
Kind KindOf(const MYSQL_FIELD& f);

// One value of a result, as either protocol delivered it. `Bytes` points into the buffers of
// the row being read.
struct Cell {
  enum Kind { kNull, kInt, kUInt, kFloat, kDouble, kTime, kBytes } Type = kNull;
  int64_t Int = 0;
  uint64_t UInt = 0;
  float Float = 0;
  double Double = 0;
  MYSQL_TIME Time{};
  std::string_view Bytes;
};

Json CellJson(const Cell& c);
// The same value appended as JSON text.
void AppendCell(std::string& out, const Cell& c);
// A column value as the text protocol delivers it; a number or date that does not parse stays
// text.
Cell TextCell(Kind kind, const char* data, unsigned long len);

// Output buffers for one column of a prepared statement's result. Byte columns start small
// and grow to the longest value fetched (see Grow).
struct OutColumn {
  Kind Type = Kind::kBytes;
  bool UnsignedSmall = false;  // an unsigned column narrower than 64 bits
  union {
    long long Int;
    unsigned long long UInt;
    float Float;
    double Double;
  } Num{};
  MYSQL_TIME Time{};
  std::string Bytes;
  unsigned long Length = 0;
  my_bool IsNull = 0;
  my_bool Error = 0;
};
void BindOut(const MYSQL_FIELD& f, OutColumn& col, MYSQL_BIND& b);
// After a truncated fetch: true when the byte column outgrew its buffer, which is then made
// large enough and `b` pointed at it (the caller fetches the column again and rebinds).
bool Grow(OutColumn& col, MYSQL_BIND& b);
Cell OutCell(const OutColumn& col);

// Input buffers for a prepared statement's arguments: text, double, integer, true/false as
// 1/0, null. A list or object fails with the client library's wording, before anything is
// sent. The binds point into `args`, which must outlive them.
class ArgBinds {
 public:
  absl::Status Bind(const std::vector<Json>& args);
  MYSQL_BIND* data() { return binds_.data(); }

 private:
  struct Num {
    double d;
    long long i;
    signed char b;
  };
  std::vector<MYSQL_BIND> binds_;
  std::vector<Num> nums_;
};

// RFC 3339 UTC text with "Z"; fractional seconds only when non-zero, without trailing zeros. An
// all-zero date is year 1, January 1, midnight.
std::string FormatDateTime(const MYSQL_TIME& t);
// Parses "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as the text protocol sends it.
bool ParseDateTime(const char* text, size_t len, MYSQL_TIME* out);
// The 32-bit value as JSON shows its shortest form (1.1f gives 1.1, not 1.100000023841858).
Json FloatValue(float f);

}  // namespace trevik::db
