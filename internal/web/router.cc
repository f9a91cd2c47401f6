/*
 * Turns each registered pattern into segments, then answers a request by scanning all routes and
 * keeping the match with the highest score. ServeHTTP works in a fixed order: clean the path,
 * check it against the root, look for a route, and only then try 405, the missing trailing slash
 * and 404. Each step relies on the earlier ones having returned. The route list has no lock, so
 * Handle calls must be finished before serving starts.
 */
#include "internal/web/router.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "absl/strings/str_cat.h"
#include "internal/base/log.h"

namespace trevik::web {

// The parts are views into path, so path must outlive them. "/" gives one empty part, while text
// that does not start with '/' gives none, which is how Handle detects a malformed pattern.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

Router::Router(std::string root) : root_(std::move(root)) {}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  Route route;
  route.method = std::string(method);
  route.pattern = std::string(pattern);
  route.handler = std::move(handler);
  std::vector<std::string_view> parts = SplitPath(pattern);
  if (parts.empty()) {
    TLOG("[web] bad route pattern: {}", pattern);
    std::abort();
  }
  // An empty last segment matches only a path ending in '/', so "/admin/{$}" becomes "admin", ""
  // and matches just "/admin/". For "/admin/static/" the empty part is dropped instead, leaving
  // "admin", "static" as the prefix of a subtree.
  if (parts.back() == "{$}") {
    parts.back() = "";
  } else if (parts.back().empty()) {
    route.subtree = true;
    parts.pop_back();
  }
  for (std::string_view p : parts) {
    Segment seg;
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      seg.wildcard = true;
      seg.text = std::string(p.substr(1, p.size() - 2));
    } else {
      seg.text = std::string(p);
    }
    route.segments.push_back(std::move(seg));
  }
  // Compares pattern text, so patterns that differ only in a wildcard's name are both accepted;
  // for the same method, find then keeps the one registered first.
  for (const Route& other : routes_) {
    if (other.method == route.method && other.pattern == route.pattern) {
      TLOG("[web] route registered twice: {} {}", method, pattern);
      std::abort();
    }
  }
  routes_.push_back(std::move(route));
}

bool Router::match(const Route& route, const std::vector<std::string_view>& parts, Score* score) {
  const auto& segs = route.segments;
  if (route.subtree ? parts.size() < segs.size() : parts.size() != segs.size()) return false;
  score->clear();
  for (size_t i = 0; i < segs.size(); i++) {
    if (segs[i].wildcard) {
      // A wildcard takes one segment; only the last segment of a path may be empty.
      if (parts[i].empty() && i + 1 < parts.size()) return false;
      score->push_back(1);
    } else {
      if (parts[i] != segs[i].text) return false;
      score->push_back(2);
    }
  }
  // A subtree pattern "/a/" needs at least "/a/": the part after its last segment exists.
  if (route.subtree && parts.size() == segs.size()) return false;
  // Pads with zeros so that all scores for one path have equal length and compare segment by
  // segment. For "/admin/static/x", the subtree "/admin/static/" scores 2,2,0 and beats
  // "/admin/{a}/x" with 2,1,2 at the second segment.
  score->resize(parts.size(), 0);
  return true;
}

const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  std::vector<std::string_view>* parts) const {
  *parts = SplitPath(path);
  const Route* best = nullptr;
  Score bestScore, score;
  for (const Route& route : routes_) {
    bool methodOK = route.method == method || (method == "HEAD" && route.method == "GET");
    if (!methodOK || !match(route, *parts, &score)) continue;
    // An explicit HEAD route beats the GET one for HEAD requests at equal specificity.
    if (best == nullptr || score > bestScore ||
        (score == bestScore && route.method == method && best->method != method)) {
      best = &route;
      bestScore = score;
    }
  }
  return best;
}

std::vector<std::string> Router::AllowedMethods(std::string_view path) const {
  std::vector<std::string_view> parts = SplitPath(path);
  // The set both sorts the names and merges repeats when several patterns match the path.
  std::set<std::string> methods;
  Score score;
  for (const Route& route : routes_) {
    if (!match(route, parts, &score)) continue;
    methods.insert(route.method);
    if (route.method == "GET") methods.insert("HEAD");
  }
  return {methods.begin(), methods.end()};
}

void Router::ServeHTTP(Request& r, Response& w) const {
  const std::string& path = r.path();
  std::string query = r.rawQuery();
  auto redirectTo = [&](const std::string& target) {
    // The path arrives decoded, so it must be encoded again for a header; the query is kept as
    // sent and appended after it.
    std::string location = EscapePath(target);
    if (!query.empty()) absl::StrAppend(&location, "?", EscapeTarget(query));
    Redirect(w, location, 301, root_);
  };

  std::string cleaned = CleanPath(path);
  if (cleaned != path) {
    // Checked here, before Redirect, because Redirect would replace an outside target with the
    // root instead of answering 404.
    if (IsBelow(EscapePath(cleaned), root_)) {
      redirectTo(cleaned);
    } else {
      Error(w, 404, "404 page not found");
    }
    return;
  }
  if (path == root_) {
    redirectTo(root_ + "/");
    return;
  }
  // The slash is part of the prefix, so "/adminx" does not count as below "/admin".
  if (!path.starts_with(root_ + "/")) {
    Error(w, 404, "404 page not found");
    return;
  }

  std::vector<std::string_view> parts;
  if (const Route* route = find(r.method(), path, &parts)) {
    for (size_t i = 0; i < route->segments.size(); i++) {
      if (route->segments[i].wildcard) {
        // A matched route never has more segments than the path has parts, so parts[i] exists. The
        // value is copied because parts only views the path.
        r.SetPathValue(route->segments[i].text, std::string(parts[i]));
      }
    }
    route->handler(r, w);
    return;
  }
  // Reached only when no route takes this method, so a non-empty list means the path exists for
  // others.
  std::vector<std::string> allowed = AllowedMethods(path);
  if (!allowed.empty()) {
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.SetHeader("Allow", allow);
    Error(w, 405, "Method Not Allowed");
    return;
  }
  // "/site/static" for the subtree "/site/static/".
  if (!path.ends_with("/")) {
    // A named string, since the parts that match reads are views into it. This loop ignores the
    // method of the route.
    std::string withSlash = path + "/";
    for (const Route& route : routes_) {
      Score score;
      if (route.subtree && match(route, SplitPath(withSlash), &score)) {
        redirectTo(withSlash);
        return;
      }
    }
  }
  Error(w, 404, "404 page not found");
}

}  // namespace trevik::web
