// /admin/static/: the embedded browser libraries, cached for a year (their names carry no
// version, but the program's build does: a new build is a new deployment).
#include "absl/strings/match.h"
#include "cmd/trevik/admin/embedded.h"
#include "cmd/trevik/admin/handlers.h"

namespace trevik::admin {
namespace {

constexpr std::string_view kPrefix = "/admin/static/";

// The suffix alone decides, and case counts: "app.js" gives text/javascript, "APP.JS" falls
// through to application/octet-stream. Files go out with nosniff, so a new kind of script or
// stylesheet needs its own line here before browsers will use it.
std::string contentType(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

void HandleStatic(web::Request& r, web::Response& w) {
  std::string_view name = r.path();
  // The minimum keeps a path shorter than the 14-character prefix in range: it becomes empty and
  // gets the listing. The prefix is cut by length, not compared: "/admin/static/app.js" leaves
  // "app.js".
  name.remove_prefix(std::min(name.size(), kPrefix.size()));
  if (name.empty()) {
    std::string listing =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto* files : {&StaticFiles(), &ConsoleAssetFiles()}) {
      for (const EmbeddedFile& f : *files) {
        listing += "<a href=\"" + std::string(f.Name) + "\">" + std::string(f.Name) + "</a>\n";
      }
    }
    listing += "</pre>\n";
    w.Send(200, "text/html; charset=utf-8", std::move(listing));
    return;
  }
  for (const auto* files : {&StaticFiles(), &ConsoleAssetFiles()}) {
    for (const EmbeddedFile& f : *files) {
      // Only an exact name matches. StaticFiles() is searched first, so its entry wins if both
      // sets hold the same name.
      if (f.Name == name) {
        w.SetHeader("Cache-Control", "public, max-age=31536000");
        w.SetHeader("X-Content-Type-Options", "nosniff");
        w.Send(200, contentType(name), std::string(f.Data));
        return;
      }
    }
  }
  web::Error(w, 404, "404 page not found");
}

}  // namespace trevik::admin
