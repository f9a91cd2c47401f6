// The database scan: asks trevik-db to describe an app's live database and writes the answer
// as the app's schema.yaml. Table and column names are kept whatever characters they hold
// (the generators quote them in SQL and give file names and routes only to plain ones), as
// long as they pass config::IsSQLName; a name that fails it (control characters, broken
// UTF-8, longer than a database name can be) is left out with a log line naming it.
//
// Thread-safe: no state of its own; the pool is safe for concurrent use. Two scans of one app
// must not interleave their writes: callers serialise them per app.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/config/queries.h"
#include "internal/protocol/client.h"

namespace trevik::provision {

// The introspection reads three statements per table one after the other; a database with
// thousands of tables takes far longer than the usual 5 s of a service call.
inline constexpr int64_t kIntrospectTimeoutMs = 120000;

// The `tables` mapping of schema.yaml built from the `tables` object of an introspection.
config::YamlValue convertTablesToSchema(const nlohmann::json& tables);

// Introspects `app` through `db` (null when the console has no db service) and writes
// <configRoot>/apps/<app>/schema.yaml. Returns the number of tables the database reported.
// Errors: "db service not available", "introspect call: ...", "introspect failed: <message>",
// "introspect failed", "invalid introspect result", "no tables in result",
// "write schema.yaml: ...".
// `ctx` carries the caller's stop token (shutdown); the call's own limit is
// kIntrospectTimeoutMs.
absl::StatusOr<int> ScanAndGenerateSchema(const base::Context& ctx, protocol::Pool* db,
                                          const std::string& configRoot, const std::string& app);

}  // namespace trevik::provision
