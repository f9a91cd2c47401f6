#include "internal/config/schema.h"

namespace trevik::config {
std::shared_ptr<const Schema> loadSchema(const std::string&) { return nullptr; }
}  // namespace trevik::config
