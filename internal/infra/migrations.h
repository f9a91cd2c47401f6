// The inventory's schema: the statements that create its tables and indexes, each one a
// no-op when its object already exists, applied whole and in order on every open.
#pragma once

#include <vector>

#include "absl/strings/string_view.h"

namespace trevik::infra {

// In order; position 1 is the `servers` table, 9 the `schema_migrations` table.
const std::vector<absl::string_view>& MigrationStatements();

}  // namespace trevik::infra
