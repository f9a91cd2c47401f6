// One MariaDB connection of an app's handle, with the statements it has prepared. Used by one
// thread at a time (the DBHandle hands it out exclusively).
#pragma once

#include <mysql.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/trevik/db/db_pool.h"

namespace trevik::db {

class Conn {
 public:
  // Connects over TCP with utf8mb4, no LOCAL INFILE and no found-rows counting.
  static absl::StatusOr<std::unique_ptr<Conn>> Open(const ConnParams& params);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  absl::Status Ping();
  absl::StatusOr<QueryResult> Exec(const std::string& sql, const std::vector<Json>& args,
                                   bool asText);

  // False once a failure left the connection unusable (it is then closed, not reused).
  bool healthy() const { return healthy_; }
  // Checks, without blocking, that the server has not closed an idle connection.
  bool StillOpen();

 private:
  explicit Conn(MYSQL* mysql) : mysql_(mysql) {}
  absl::StatusOr<QueryResult> execText(const std::string& sql, bool asText);
  absl::StatusOr<QueryResult> execPrepared(const std::string& sql, const std::vector<Json>& args,
                                           bool asText);
  absl::StatusOr<MYSQL_STMT*> prepared(const std::string& sql);
  void forget(const std::string& sql);
  // Turns the connection's last error into a status; marks the connection broken on client
  // errors.
  absl::Status fail(unsigned int err, const char* message, bool scan);

  MYSQL* mysql_;
  bool healthy_ = true;
  // Prepared statements by text, most recently used first; bounded.
  std::list<std::pair<std::string, MYSQL_STMT*>> lru_;
  std::map<std::string, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator> stmts_;
};

// Value conversions shared by the text and the binary protocol (exposed for tests).
// RFC 3339 UTC text with "Z"; fractional seconds only when non-zero, without trailing zeros. An
// all-zero date is year 1, January 1, midnight.
std::string FormatDateTime(const MYSQL_TIME& t);
// Parses "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as the text protocol sends it.
bool ParseDateTime(const char* text, size_t len, MYSQL_TIME* out);
// The 32-bit value as JSON shows its shortest form (1.1f gives 1.1, not 1.100000023841858).
Json FloatValue(float f);

}  // namespace trevik::db
