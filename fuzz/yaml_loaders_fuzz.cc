// Fuzz target: one text read by each YAML loader (app.yaml, a query file, schema.yaml) and by
// the bare reader. No input may crash, hang, recurse without bound or leak; aliases and nesting
// must stay within the reader's bounds. A document that reads must also write in the house form
// and read back to the same values (the writer's output is always readable and faithful).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/queries.h"
#include "internal/config/schema.h"
#include "internal/config/yaml.h"

namespace {

using trevik::config::YamlValue;

// Same kinds, same scalar texts, same items in order, same keys (in any order) with the same
// values. Walked with a stack: the documents come from the fuzzer.
bool Same(const YamlValue& a, const YamlValue& b) {
  std::vector<std::pair<const YamlValue*, const YamlValue*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x->kind != y->kind || x->scalar != y->scalar || x->items.size() != y->items.size() ||
        x->entries.size() != y->entries.size()) {
      return false;
    }
    for (size_t i = 0; i < x->items.size(); ++i) stack.push_back({&x->items[i], &y->items[i]});
    auto byKey = [](const YamlValue& m) {
      std::vector<const YamlValue::Entry*> out;
      for (const auto& e : m.entries) out.push_back(&e);
      std::sort(out.begin(), out.end(), [](auto* l, auto* r) { return l->first < r->first; });
      return out;
    };
    const auto xs = byKey(*x), ys = byKey(*y);
    for (size_t i = 0; i < xs.size(); ++i) {
      if (xs[i]->first != ys[i]->first) return false;
      stack.push_back({&xs[i]->second, &ys[i]->second});
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)trevik::config::ParseAppYAML(text);
  (void)trevik::config::ParseQueryFile(text);
  (void)trevik::config::ParseSchemaYAML(text);

  absl::StatusOr<YamlValue> doc = YamlValue::Parse(text);
  if (!doc.ok()) return 0;
  (void)trevik::config::YamlToJson(*doc);
  const std::string written = trevik::config::EmitYaml(*doc);
  absl::StatusOr<YamlValue> back = YamlValue::Parse(written);
  if (!back.ok()) {
    std::fprintf(stderr, "written form does not read: %s\n---\n%s---\n",
                 std::string(back.status().message()).c_str(), written.c_str());
    std::abort();
  }
  if (!Same(*doc, *back)) {
    std::fprintf(stderr, "written form reads back differently\n---\n%s---\n", written.c_str());
    std::abort();
  }
  return 0;
}
