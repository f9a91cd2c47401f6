// Table schema of an app (<dir>/schema.yaml). Placeholder until the schema library lands.
#pragma once

#include <memory>
#include <string>

namespace trevik::config {

class Schema {};

// Null when the app has no readable schema.
std::shared_ptr<const Schema> loadSchema(const std::string& appDir);

}  // namespace trevik::config
