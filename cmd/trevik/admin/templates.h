// The console's page templates (ctemplate), loaded once from the embedded files and then only
// read: Render may run on any number of threads at once.
//
// Every template and partial opens with {{%AUTOESCAPE context="HTML"}}, so each value is
// escaped for the place it lands in (HTML text, attribute, URL, script). The only raw
// insertions are the modifiers x-safe (trusted HTML) and x-safeURL (a URL inserted without
// URL filtering, for data: URLs); :none is refused at load.
//
// Page data is a JSON object, turned into the template's dictionary as follows:
//   - a string or number K is {{K}}; a section {{#K}}...{{/K}} shows when it is "truthy"
//     (non-empty text, non-zero number, true, a non-empty list or object); {{#has_K}} shows
//     once when it is truthy, {{#not_K}} when it is not (an absent key shows neither);
//   - a list K repeats {{#K}}...{{/K}} once per element; an object element's members are
//     visible inside, a scalar element is {{item}};
//   - an object K opens {{#K}} with its members visible inside.
// Inside a section every outer value stays visible. {{>NAME}} includes
// "partials/<name>.html" (NAME in capitals), which sees the same page data.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/trevik/admin/embedded.h"

namespace ctemplate {
class TemplateCache;
}

namespace trevik::admin {

// What a handler hands a template: a tree of texts, numbers, booleans, lists and objects, read
// as described above. Its own type rather than the services' wire JSON (protocol::Json): pages
// and the wire change for different reasons, and nothing here is sent to a service. (A tree of
// the same JSON library, kept in the order it was built; a value a service answered converts.)
using PageData = nlohmann::ordered_json;

class Templates {
 public:
  // Parses every file; the first failure is the error ("parse login.html: ...").
  static absl::StatusOr<std::unique_ptr<Templates>> Load(const std::vector<EmbeddedFile>& files);
  ~Templates();

  // The whole page, or an error ("template x.html not found", "execute x.html").
  absl::StatusOr<std::string> Render(const std::string& name, const PageData& data) const;

  std::vector<std::string> Names() const;

 private:
  Templates();
  std::unique_ptr<ctemplate::TemplateCache> cache_;
  // Per template, the partials it includes: include name -> partial file name.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> includes_;
};

// The console's template set from the embedded files.
absl::StatusOr<std::unique_ptr<Templates>> loadTemplates();

}  // namespace trevik::admin
