// The generators that derive an app's access layer from its schema.yaml: one named-query file
// per exposed table (queries/<table>.yaml), the login_data queries of queries/auth.yaml, and
// the routes of app.yaml. Each reads schema.yaml from disk and is independent of the others;
// each writes its files whole and leaves every file it has not reached unchanged.
//
// Names go into SQL through config::SQLName: bare when plain, as quoted identifiers when a
// reserved word or odd characters need it. A table names a query file and route paths only
// when IsRoutableName; another gets none but keeps its login data. A name that fails
// config::IsSQLName (a hand-edited schema.yaml) is left out, with a log line.
//
// Thread-safe: no state; callers serialise generators of one app (they rewrite its files).
#pragma once

#include <string>

#include "absl/status/status.h"
#include "internal/config/queries.h"

namespace trevik::provision {

// Writes queries/<table>.yaml for every table with a non-empty `crud` list. Errors:
// "read schema: ...", "parse schema: ...", "create queries dir: ...",
// "generate queries for <table>: ...".
absl::Status GenerateQueriesFromSchema(const std::string& configRoot, const std::string& app);

// Writes <queriesDir>/<table>.yaml from one table mapping of schema.yaml (nothing without a
// `columns` mapping). The file of a table named `auth` is shared with the login data and the
// app's own authentication queries: its generated entries are merged into that mapping.
absl::Status generateTableQueries(const std::string& queriesDir, const std::string& table,
                                  const config::YamlValue& tableMap);

// Sets login_data in queries/auth.yaml (other keys kept) when some table has an owner column.
// Errors: "read schema: ...", "parse schema: ...", "create queries dir: ...",
// "write auth.yaml: ...".
absl::Status UpdateLoginData(const std::string& configRoot, const std::string& app);

// Replaces the routes of app.yaml by the authentication routes and those of every exposed
// table; every other key keeps its value and YAML type. Errors: "read schema: ...",
// "parse schema: ...", "read app.yaml: ...", "parse app.yaml: ...", "write app.yaml: ...".
absl::Status GenerateRoutesFromSchema(const std::string& configRoot, const std::string& app);

}  // namespace trevik::provision
