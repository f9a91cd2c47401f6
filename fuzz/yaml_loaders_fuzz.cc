// Fuzz target: one text read by each YAML loader (app.yaml, a query file, schema.yaml) and by
// the bare reader. No input may crash, hang, recurse without bound or leak; aliases and nesting
// must stay within the reader's bounds. A document that reads must also write in the house form
// and read back to the same form (the writer's output is always readable and stable).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/config/config.h"
#include "internal/config/queries.h"
#include "internal/config/schema.h"
#include "internal/config/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using trevik::config::YamlValue;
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
  if (trevik::config::EmitYaml(*back) != written) {
    std::fprintf(stderr, "written form is not stable\n---\n%s---\n", written.c_str());
    std::abort();
  }
  return 0;
}
