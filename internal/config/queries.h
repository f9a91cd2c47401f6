// Named queries of an app (<dir>/queries/*.yaml). Placeholder until the query library lands.
#pragma once

#include <memory>
#include <string>

namespace trevik::config {

class Queries {};

// Null when the app has no readable query files.
std::shared_ptr<const Queries> loadQueries(const std::string& appDir);

}  // namespace trevik::config
