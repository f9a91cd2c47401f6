// Fuzz target: the console's router on any method, decoded path and query, with the console's
// own route table (cmd/trevik/admin/routes.h), plus the path cleaning and redirect building under
// it.
//   - No Location ever leaves the console: every one is below /admin, printable ASCII only
//     (no CR, LF or blank to split or bend the header), without a doubled slash.
//   - Following a redirect ends: the target is served without a further redirect, but for the
//     one trailing-slash step, and never back to where it came from.
//   - A handler only sees a clean path below /admin/; a wildcard's value is one segment.
//   - CleanPath gives an absolute path without empty, "." or ".." segments and is idempotent;
//     Redirect keeps any target, however built, below its root.
// Input: method NUL path NUL query NUL redirect target.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/trevik/admin/routes.h"
#include "fuzz/check.h"
#include "internal/web/http.h"
#include "internal/web/router.h"
#include "internal/web/url.h"

namespace {

using trevik::fuzz::Check;

constexpr const char* kWildcards[] = {"appID", "serverID", "containerID"};

const trevik::web::Router& router() {
  static const trevik::web::Router* r = [] {
    auto* router = new trevik::web::Router("/admin");
    // The console's own route table, with handlers that only answer 200.
    for (const trevik::admin::Route& route : trevik::admin::RouteTable()) {
      router->Handle(route.Method, route.Pattern,
                     [](trevik::web::Request& req, trevik::web::Response& w) {
                       const std::string& p = req.path();
                       Check(p.starts_with("/admin/") && trevik::web::CleanPath(p) == p,
                             "a handler sees a clean path below the console", p);
                       for (const char* name : kWildcards) {
                         Check(req.PathValue(name).find('/') == std::string::npos,
                               "a wildcard's value is one segment", req.PathValue(name));
                       }
                       w.Send(200, "text/plain", "ok");
                     });
    }
    return router;
  }();
  return *r;
}

// A Location fit to send for this console.
void checkLocation(const std::string& loc) {
  Check(trevik::web::IsBelow(loc, "/admin"), "a Location stays below /admin", loc);
  for (unsigned char c : loc) {
    Check(c > 0x20 && c < 0x7f, "a Location is printable ASCII", loc);
  }
  const std::string path = loc.substr(0, loc.find_first_of("?#"));
  Check(path.find("//") == std::string::npos, "a Location has no doubled slash", loc);
}

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Answer {
  int status;
  std::string location;
};

Answer serve(const std::string& method, const std::string& path, const std::string& target) {
  httplib::Request raw;
  raw.method = method;
  raw.path = path;
  raw.target = target;
  httplib::Response res;
  trevik::web::Request r(raw, {});
  trevik::web::Response w(res);
  router().ServeHTTP(r, w);
  Answer a{res.status, res.get_header_value("Location")};
  Check(a.status == 200 || a.status == 301 || a.status == 404 || a.status == 405,
        "the router answers 200, 301, 404 or 405", std::to_string(a.status));
  Check((a.status == 301) == res.has_header("Location"), "a 301 and only a 301 has a Location");
  if (a.status == 405) Check(res.has_header("Allow"), "a 405 names what is allowed");
  if (a.status == 301) checkLocation(a.location);
  return a;
}

void checkCleanPath(const std::string& p) {
  const std::string c = trevik::web::CleanPath(p);
  Check(!c.empty() && c[0] == '/', "a cleaned path is absolute", c);
  Check(trevik::web::CleanPath(c) == c, "cleaning is idempotent", p);
  for (std::string_view seg : trevik::web::SplitPath(
           c.size() > 1 && c.back() == '/' ? std::string_view(c).substr(0, c.size() - 1)
                                           : std::string_view(c))) {
    Check(c == "/" || (!seg.empty() && seg != "." && seg != ".."),
          "a cleaned path has no empty, dot or dot-dot segment", c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> f = trevik::fuzz::Fields(data, size, 3);
  const std::string &method = f[0], &path = f[1], &query = f[2], &redirect = f[3];

  checkCleanPath(path);

  const std::string target = query.empty() ? path : path + "?" + query;
  Answer a = serve(method, path, target);
  // Follow the redirects as a browser would: two steps at most, never back.
  std::string seen = path;
  for (int hop = 0; a.status == 301; ++hop) {
    Check(hop < 2, "redirects end after the trailing-slash step", a.location);
    const std::string next = percentDecode(a.location.substr(0, a.location.find('?')));
    Check(next != seen, "a redirect leads elsewhere", a.location);
    seen = next;
    a = serve(method, next, a.location);
  }

  // Redirect on any target, with the console's root and with another.
  for (const char* root : {"/admin", "/x"}) {
    httplib::Response res;
    trevik::web::Response w(res);
    trevik::web::Redirect(w, redirect, 303, root);
    const std::string loc = res.get_header_value("Location");
    Check(res.status == 303 && trevik::web::IsBelow(loc, root), "Redirect stays below its root",
          redirect + " -> " + loc);
    for (unsigned char c : loc) Check(c > 0x20 && c < 0x7f, "a Location is printable ASCII", loc);
  }
  return 0;
}
