#include "internal/config/queries.h"

namespace trevik::config {
std::shared_ptr<const Queries> loadQueries(const std::string&) { return nullptr; }
}  // namespace trevik::config
