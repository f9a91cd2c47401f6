// A method-and-path router. Patterns are absolute paths whose segments are literals or
// `{name}` wildcards (one whole segment, handed to the handler as a path value); a pattern
// ending in '/' matches its whole subtree, and one ending in "/{$}" only that path itself.
//
// Rules clients see:
//   - the most specific pattern wins: at the first segment where two matches differ, a
//     literal beats a wildcard, and both beat the rest of a subtree;
//   - GET routes answer HEAD too;
//   - a path that some route matches for other methods only: 405 with Allow;
//   - no route at all: 404 "404 page not found";
//   - paths with doubled slashes or dot segments: 301 to the cleaned path, and a path that
//     lacks only the trailing slash of a subtree pattern: 301 to it with the slash.
// Every redirect stays below `root` (given at construction): a path whose cleaned form would
// leave it is answered 404, so a Location never names another host.
//
// Routes are registered before serving; ServeHTTP then only reads and may run on any number
// of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/web/http.h"

namespace trevik::web {

class Router {
 public:
  explicit Router(std::string root);

  // Registers `handler` for `method` on `pattern`. Registering the same method and pattern
  // twice, or a malformed pattern, is a programming error and aborts.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);

  void ServeHTTP(Request& r, Response& w) const;

  // The methods registered for patterns that match `path` (HEAD added beside GET), sorted.
  std::vector<std::string> AllowedMethods(std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    bool subtree = false;  // pattern ended in '/': matches anything below
    Handler handler;
  };
  // Per matched segment: 2 literal, 1 wildcard; the rest of a subtree scores 0.
  using Score = std::vector<int>;

  static bool match(const Route& route, const std::vector<std::string_view>& parts, Score* score);
  const Route* find(std::string_view method, std::string_view path,
                    std::vector<std::string_view>* parts) const;

  const std::string root_;
  std::vector<Route> routes_;
};

// Splits an absolute path into its segments: "/a/b/" gives "a", "b", "".
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace trevik::web
