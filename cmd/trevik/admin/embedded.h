// Files compiled into trevik-admin: the browser libraries served under /admin/static/ and
// the page templates. Read-only, shared by every thread.
#pragma once

#include <string_view>
#include <vector>

namespace trevik::admin {

struct EmbeddedFile {
  std::string_view Name;  // "htmx.min.js", "partials/header.html"
  std::string_view Data;
};

// htmx.min.js and pico.min.css, as their npm packages publish them.
const std::vector<EmbeddedFile>& StaticFiles();
// The console's own console.js and console.css (assets/), served beside them.
const std::vector<EmbeddedFile>& ConsoleAssetFiles();
// Every templates/*.html and templates/partials/*.html, named by their path below templates/.
const std::vector<EmbeddedFile>& TemplateFiles();

}  // namespace trevik::admin
