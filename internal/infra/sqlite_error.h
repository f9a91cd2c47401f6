// SQLite result codes as statuses, with SQLite's own message
// ("UNIQUE constraint failed: servers.name", "database is locked").
#pragma once

#include "absl/status/status.h"

struct sqlite3;

namespace trevik::infra {

// `conn` may be null; its last error message is used when it matches `rc`.
absl::Status SqliteStatus(sqlite3* conn, int rc);

}  // namespace trevik::infra
