// Side-by-side benchmark of the config library's YAML layer against yaml-cpp used alone, on
// the same texts in one run: parsing (our bounded copy with typing and repeated-key checks
// against yaml-cpp's Load plus a walk of every node) and writing (EmitYaml against yaml-cpp's
// emitter on the same tree). Then what an alias bomb costs before it is refused: time and the
// growth of peak memory. Prints that, then one table; the ratio column is ours / yaml-cpp's time.
//
// Usage: yaml_bench [--min-seconds=S]   (minimum timed duration per cell, default 0.3)

#include <fmt/format.h>
#include <sys/resource.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/config/yaml.h"

namespace {

using trevik::config::YamlValue;
using Clock = std::chrono::steady_clock;

// A schema.yaml of a sizeable app: `tables` tables of 20 columns each.
std::string SchemaText(int tables) {
  std::string s = "app: shop\ntables:\n";
  for (int t = 0; t < tables; ++t) {
    s += fmt::format(
        "  t{}:\n    crud: [list, show, create, update, delete]\n"
        "    order: id DESC\n    columns:\n",
        t);
    for (int c = 0; c < 20; ++c) {
      s += fmt::format("      c{}: {{type: string, length: 255, required: true, default: x}}\n", c);
    }
  }
  return s;
}

std::string AppText() {
  std::string s =
      "app: shop\nversion: \"1.0\"\nbase_path: /shop\nhosts: [shop.example.com]\n"
      "database:\n  host: db\n  port: 3306\n  user: shop\n  name: shop\nroutes:\n";
  for (int r = 0; r < 60; ++r) {
    s += fmt::format(
        "  - path: /items{}/{{id}}\n    method: GET\n    scenario: s{}\n"
        "    auth: true\n",
        r, r);
  }
  return s;
}

std::string Bomb() {
  std::string s = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    s += fmt::format("{}: &{} [", c, c);
    for (int k = 0; k < 10; ++k) s += fmt::format("{}*{}", k ? ", " : "", char(c - 1));
    s += "]\n";
  }
  return s;
}

// Counts every node of a yaml-cpp document, so that the peer touches what our copy touches.
size_t WalkCount(const YAML::Node& root) {
  size_t n = 0;
  std::vector<YAML::Node> stack{root};
  while (!stack.empty()) {
    YAML::Node node = stack.back();
    stack.pop_back();
    ++n;
    if (node.IsSequence()) {
      for (const auto& item : node) stack.push_back(YAML::Node(item));
    } else if (node.IsMap()) {
      for (const auto& kv : node) {
        ++n;
        stack.push_back(kv.second);
      }
    } else if (node.IsScalar()) {
      n += node.Scalar().size() > 0;
    }
  }
  return n;
}

// The same tree written with yaml-cpp's emitter (insertion order, its own styles).
void EmitWithYamlCpp(YAML::Emitter& out, const YamlValue& v) {
  struct Frame {
    const YamlValue* v;
    size_t next;
  };
  auto open = [&](const YamlValue& x, std::vector<Frame>& stack) {
    if (x.IsSequence()) {
      out << YAML::BeginSeq;
      stack.push_back({&x, 0});
    } else if (x.IsMapping()) {
      out << YAML::BeginMap;
      stack.push_back({&x, 0});
    } else {
      out << x.Scalar;
    }
  };
  std::vector<Frame> stack;
  open(v, stack);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const size_t n = f.v->IsSequence() ? f.v->Items.size() : f.v->Entries.size();
    if (f.next == n) {
      out << (f.v->IsSequence() ? YAML::EndSeq : YAML::EndMap);
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    if (f.v->IsSequence()) {
      open(f.v->Items[i], stack);
    } else {
      out << YAML::Key << f.v->Entries[i].Key << YAML::Value;
      open(f.v->Entries[i].Value, stack);
    }
  }
}

// Seconds per call of `fn`, timed over at least `minSeconds`.
double PerCall(const std::function<void()>& fn, double minSeconds) {
  fn();  // warm up
  size_t calls = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    fn();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < minSeconds);
  return elapsed / static_cast<double>(calls);
}

long PeakKB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  double minSeconds = 0.3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--min-seconds=", 14) == 0) minSeconds = std::atof(argv[i] + 14);
  }
  int status = 0;
  // First, while peak memory is still the program's own: yaml-cpp alone cannot be walked over
  // a bomb (10^10 nodes); ours refuses it.
  const std::string bomb = Bomb();
  const long before = PeakKB();
  const auto start = Clock::now();
  absl::StatusOr<YamlValue> refused = YamlValue::Parse(bomb);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  fmt::print(
      "alias bomb of {} bytes (10^10 values expanded): {} in {:.1f} ms, peak memory "
      "+{} KB\n  {}\n\n",
      bomb.size(), refused.ok() ? "ACCEPTED" : "refused", ms, PeakKB() - before,
      refused.ok() ? "" : std::string(refused.status().message()));
  if (refused.ok()) status = 1;

  struct Text {
    const char* name;
    std::string text;
  };
  const Text texts[] = {
      {"app.yaml, 60 routes", AppText()},
      {"schema.yaml, 20 tables", SchemaText(20)},
      {"schema.yaml, 200 tables", SchemaText(200)},
  };
  fmt::print("{:<28} {:>10} {:>14} {:>14} {:>7}\n", "case", "bytes", "ours us/call",
             "yaml-cpp us/call", "ratio");
  for (const Text& t : texts) {
    absl::StatusOr<YamlValue> doc = YamlValue::Parse(t.text);
    if (!doc.ok()) {
      fmt::print("{}: {}\n", t.name, std::string(doc.status().message()));
      status = 1;
      continue;
    }
    const double ours = PerCall([&] { (void)YamlValue::Parse(t.text); }, minSeconds);
    const double peer = PerCall([&] { (void)WalkCount(YAML::Load(t.text)); }, minSeconds);
    fmt::print("{:<28} {:>10} {:>14.1f} {:>14.1f} {:>7.2f}\n", std::string("parse ") + t.name,
               t.text.size(), ours * 1e6, peer * 1e6, ours / peer);
    const double oursOut = PerCall([&] { (void)trevik::config::EmitYaml(*doc); }, minSeconds);
    const double peerOut = PerCall(
        [&] {
          YAML::Emitter out;
          out.SetIndent(4);
          EmitWithYamlCpp(out, *doc);
        },
        minSeconds);
    fmt::print("{:<28} {:>10} {:>14.1f} {:>14.1f} {:>7.2f}\n", std::string("write ") + t.name,
               trevik::config::EmitYaml(*doc).size(), oursOut * 1e6, peerOut * 1e6,
               oursOut / peerOut);
  }

  return status;
}
