/*
 * Turns embedded template texts into a ctemplate cache once, then expands them with JSON-like page
 * data. Load checks each text, records which partials it includes, parses it and freezes the
 * cache. Render copies the page data into a tree of dictionaries, one branch for each recorded
 * include, and expands the named template over it. Templates cannot compare values, so the has_
 * and not_ sections derived while copying are what they branch on.
 */
#include "cmd/trevik/admin/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_modifiers.h>

#include <mutex>
#include <regex>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace trevik::admin {
namespace {

constexpr std::string_view kAutoescape = "{{%AUTOESCAPE context=\"HTML\"}}";
// Includes nest header -> flash and no deeper; the bound only guards against a cycle.
constexpr int kMaxIncludeDepth = 8;
// Page data comes from handlers, but parts of it (cron jobs) come from other services.
constexpr int kMaxDataDepth = 32;

// Emits its input unchanged. Registered as XSS-safe, it stops auto-escaping from treating the
// variable that carries it, so such a value must already be fit for its place in the page.
class Identity : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    out->Emit(in, inlen);
  }
};

// The modifier registry is process-wide and keeps the pointers, hence one registration and static
// objects. Load calls this before parsing, because modifier names are resolved at parse time.
void registerModifiers() {
  static std::once_flag once;
  std::call_once(once, [] {
    static Identity safe, safeURL;
    ctemplate::AddXssSafeModifier("x-safe", &safe);
    ctemplate::AddXssSafeModifier("x-safeURL", &safeURL);
  });
}

// Decides between has_ and not_ in fill: "", 0, false, null and empty containers count as false.
// The string "0" counts as true.
bool truthy(const PageData& v) {
  switch (v.type()) {
    case PageData::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case PageData::value_t::boolean:
      return v.get<bool>();
    case PageData::value_t::number_integer:
    case PageData::value_t::number_unsigned:
    case PageData::value_t::number_float:
      return v.get<double>() != 0;
    case PageData::value_t::array:
    case PageData::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

void setScalar(ctemplate::TemplateDictionary* dict, const std::string& key, const PageData& v) {
  switch (v.type()) {
    case PageData::value_t::string:
      dict->SetValue(key, v.get_ref<const std::string&>());
      break;
    case PageData::value_t::boolean:
      dict->SetValue(key, v.get<bool>() ? "true" : "false");
      break;
    case PageData::value_t::number_integer:
    case PageData::value_t::number_unsigned:
      dict->SetValue(key, absl::StrCat(v.get<int64_t>()));
      break;
    case PageData::value_t::number_float: {
      double d = v.get<double>();
      // Whole floats print without a fraction or exponent: 3.0 gives "3", 2.5 gives "2.5". Others
      // keep six significant digits.
      if (d == static_cast<double>(static_cast<int64_t>(d))) {
        dict->SetValue(key, absl::StrCat(static_cast<int64_t>(d)));
      } else {
        dict->SetValue(key, absl::StrFormat("%g", d));
      }
      break;
    }
    // Null and nested containers set nothing, so the variable expands to empty text.
    default:
      break;
  }
}

// Fills `root` from an object, walking nested values with an explicit stack.
void fill(ctemplate::TemplateDictionary* root, const PageData& data) {
  struct Item {
    ctemplate::TemplateDictionary* dict;
    const PageData* object;
    int depth;
  };
  std::vector<Item> stack;
  if (data.is_object()) stack.push_back({root, &data, 0});
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    for (const auto& [key, v] : it.object->items()) {
      const bool shown = truthy(v);
      it.dict->ShowSection((shown ? "has_" : "not_") + key);
      if (v.is_array()) {
        for (const PageData& el : v) {
          // The section repeats once per element and stays hidden for an empty array. Dictionaries
          // are added here, in array order, so the last-in-first-out stack does not change the
          // order on the page.
          ctemplate::TemplateDictionary* sub = it.dict->AddSectionDictionary(key);
          if (el.is_object()) {
            if (it.depth + 1 < kMaxDataDepth) stack.push_back({sub, &el, it.depth + 1});
          } else {
            // Elements that are not objects have no keys, so the template reads them as "item":
            // ["a","b"] under Apps shows Apps twice, with item "a", then "b".
            setScalar(sub, "item", el);
          }
        }
      } else if (v.is_object()) {
        // An empty object adds no dictionary, which keeps its section hidden. Objects that would
        // sit at depth 32 or below are dropped without an error.
        if (shown && it.depth + 1 < kMaxDataDepth) {
          stack.push_back({it.dict->AddSectionDictionary(key), &v, it.depth + 1});
        }
      } else {
        setScalar(it.dict, key, v);
        // Lets a plain value also serve as a condition: its own section shows when it is truthy.
        if (shown) it.dict->ShowSection(key);
      }
    }
  }
}

}  // namespace

Templates::Templates() : cache_(std::make_unique<ctemplate::TemplateCache>()) {}
Templates::~Templates() = default;

absl::StatusOr<std::unique_ptr<Templates>> Templates::Load(const std::vector<EmbeddedFile>& files) {
  registerModifiers();
  std::unique_ptr<Templates> t(new Templates());
  std::set<std::string> names;
  // Collected before the main loop so that a file may include one that comes later in the list.
  for (const EmbeddedFile& f : files) names.insert(std::string(f.Name));
  static const std::regex kInclude(R"(\{\{>([A-Za-z0-9_]+)\}\})");
  for (const EmbeddedFile& f : files) {
    std::string name(f.Name);
    std::string text(f.Data);
    // Without this marker ctemplate would parse the file with no automatic escaping, so Load fails
    // instead.
    if (!text.starts_with(kAutoescape)) {
      return absl::InvalidArgumentError(
          absl::StrCat("parse ", name, ": does not start with ", std::string(kAutoescape)));
    }
    if (text.find(":none}}") != std::string::npos) {
      return absl::InvalidArgumentError(
          absl::StrCat("parse ", name, ": the :none modifier is not allowed"));
    }
    auto& inc = t->includes_[name];
    for (auto m = std::sregex_iterator(text.begin(), text.end(), kInclude);
         m != std::sregex_iterator(); ++m) {
      std::string incName = (*m)[1];
      // The include marker is lower-cased to find its file: {{>FLASH}} means partials/flash.html.
      std::string file = "partials/" + absl::AsciiStrToLower(incName) + ".html";
      if (!names.contains(file)) {
        return absl::InvalidArgumentError(
            absl::StrCat("parse ", name, ": included ", file, " does not exist"));
      }
      inc.emplace_back(incName, file);
    }
    if (!t->cache_->StringToTemplateCache(name, text, ctemplate::DO_NOT_STRIP)) {
      return absl::InvalidArgumentError(absl::StrCat("parse ", name, ": invalid template"));
    }
  }
  // An include cycle would nest forever at render time.
  for (const auto& [name, _] : t->includes_) {
    std::vector<std::pair<std::string, int>> stack{{name, 0}};
    while (!stack.empty()) {
      auto [cur, depth] = stack.back();
      stack.pop_back();
      if (depth > kMaxIncludeDepth) {
        return absl::InvalidArgumentError(absl::StrCat("parse ", name, ": includes nest too deep"));
      }
      // Each included file was checked to be among the loaded ones, so the lookup finds an
      // existing entry and does not insert into the map being iterated. With a cycle, depth climbs
      // to 9 and Load fails.
      for (const auto& [_, file] : t->includes_[cur]) stack.push_back({file, depth + 1});
    }
  }
  // Must follow the last StringToTemplateCache: a frozen cache takes no more templates.
  t->cache_->Freeze();
  return t;
}

absl::StatusOr<std::string> Templates::Render(const std::string& name, const PageData& data) const {
  auto it = includes_.find(name);
  if (it == includes_.end())
    return absl::NotFoundError(absl::StrCat("template ", name, " not found"));
  ctemplate::TemplateDictionary dict(name);
  fill(&dict, data);
  // Included partials get their own dictionaries (ctemplate does not let them see the
  // parent's), filled with the same data.
  std::vector<std::pair<ctemplate::TemplateDictionary*, std::string>> pending{{&dict, name}};
  // Walks the includes recorded by Load and ends because Load refused cycles. Each partial is
  // filled from the page's top-level data, however deep it is nested.
  while (!pending.empty()) {
    auto [d, file] = pending.back();
    pending.pop_back();
    for (const auto& [incName, incFile] : includes_.at(file)) {
      ctemplate::TemplateDictionary* sub = d->AddIncludeDictionary(incName);
      sub->SetFilename(incFile);
      fill(sub, data);
      pending.emplace_back(sub, incFile);
    }
  }
  std::string out;
  // The strip mode is part of the cache key, so it must equal the one Load used. On failure the
  // partial output is dropped.
  if (!cache_->ExpandWithData(name, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    return absl::InternalError(absl::StrCat("execute ", name));
  }
  return out;
}

std::vector<std::string> Templates::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : includes_) out.push_back(name);
  return out;
}

absl::StatusOr<std::unique_ptr<Templates>> loadTemplates() {
  return Templates::Load(TemplateFiles());
}

}  // namespace trevik::admin
