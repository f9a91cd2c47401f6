/*
 * Turns a SQLite result code into a status: the message comes from the connection when it still
 * describes this failure, and the category from the primary code.
 */
#include "internal/infra/sqlite_error.h"

#include <sqlite3.h>

#include <string>

namespace trevik::infra {

absl::Status SqliteStatus(sqlite3* conn, int rc) {
  std::string msg = sqlite3_errstr(rc);
  // The connection remembers just its latest result, so a differing code means its message may
  // belong to another call.
  if (conn != nullptr && sqlite3_extended_errcode(conn) == rc) msg = sqlite3_errmsg(conn);
  absl::StatusCode code = absl::StatusCode::kInternal;
  // The low byte is the primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) gives 19, SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      // Callers tell a duplicate from other refusals by the code.
      code = (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
                 ? absl::StatusCode::kAlreadyExists
                 : absl::StatusCode::kFailedPrecondition;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = absl::StatusCode::kUnavailable;
      break;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
      code = absl::StatusCode::kPermissionDenied;
      break;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      code = absl::StatusCode::kDataLoss;
      break;
    default:
      break;
  }
  return absl::Status(code, msg);
}

}  // namespace trevik::infra
