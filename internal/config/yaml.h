// The one way this system reads and writes YAML. Every configuration file (app.yaml, the query
// files, schema.yaml, cron.yaml, the console's user file) goes through here, so that a value
// means the same in every file and a hostile file costs the same bounded effort everywhere.
//
// Reading is two steps:
//   1. YamlValue::Parse turns the text into an owned tree. It is bounded: at most
//      kYamlMaxDepth levels of nesting, at most kYamlBaseNodes + (bytes of text) values and
//      kYamlBaseBytes + (bytes of text) bytes of scalars and keys in all, counting an alias
//      once per use, so an alias bomb is refused after about a hundred thousand values or a
//      megabyte of copied text (milliseconds, a few MB) instead of expanding into gigabytes. A
//      mapping with a repeated key, or with a key that is no scalar, is refused. No recursion runs
//      over the document (explicit stacks), so a deep document cannot exhaust the stack.
//   2. YamlFields reads the keys of one mapping into typed fields. Its errors name the key's
//      full path and the value found, so a loader returns them unchanged:
//        yaml: line 3: cannot unmarshal !!str `3306` into database.port of type int
//
// The typing of a plain scalar is YAML 1.2's core schema, for every file and every key:
//   null     ~, null, Null, NULL, or nothing at all
//   bool     true, True, TRUE, false, False, FALSE        (yes/no/on/off are texts)
//   int      [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+         (1_000 is a text)
//   float    [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf, .nan (and casings)
//   text     anything else
// A quoted or block (| >) scalar is always a text. A typed key accepts exactly its kind:
// an int key wants an int scalar within range (a quoted "3306" is a type error), a bool key a
// bool scalar; a text key takes any scalar as written (version: 1.0 reads as "1.0"). Null, or
// an absent key, leaves the field as it was, which is how every default works.
//
// A loader follows this pattern:
//
//   absl::StatusOr<YamlValue> doc = YamlValue::Parse(text);
//   if (!doc.ok()) return doc.status();
//   YamlFields root(*doc, "app.yaml");
//   root.Text("app", c.App);
//   YamlFields db = root.Mapping("database");
//   db.Int("port", c.Database.Port);
//   if (!root.ok()) return root.status();   // the first error of root or any sub-reader
//
// Writing: EmitYaml gives the form every file written by this system has: block style,
// four-space indentation, mapping keys in ascending byte order, [] and {} for empty lists and
// mappings, literal blocks for multi-line texts, and quotes around a text that would otherwise
// read back as something else ("1.0", "true", ""), by our reader or by a YAML 1.1 reader
// (which other programs reading these files may use: "yes", "1_000", "12:30:45",
// "2024-01-15"); NEL, LS and PS, line breaks to a 1.1 reader, are written escaped.
//
// Thread-safety: YamlValue is a plain value; any number of threads may read one at the same
// time. A YamlFields (and the sub-readers made from it) belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace trevik::config {

// Deeper documents are refused. Configuration files nest a handful of levels; this only stops
// hostile or cyclic (an anchor aliased inside itself) documents.
inline constexpr int kYamlMaxDepth = 256;
// Values a document may hold beyond one per byte of its text. Without aliases a text holds
// hardly more values than it has bytes; aliases may add this many before the file is refused.
inline constexpr size_t kYamlBaseNodes = 100'000;
// Bytes of scalar and key text a document may hold beyond those of its own text, for the same
// reason: without aliases a document never holds more text than it is made of.
inline constexpr size_t kYamlBaseBytes = 1 << 20;

// An owned, immutable-once-built copy of a YAML value.
struct YamlValue {
  enum class Kind { Null, Text, Bool, Int, Float, Sequence, Mapping };

  // One key and its value. A struct of its own rather than std::pair: a pair of a type that
  // is still incomplete here does not compile with clang and libstdc++.
  struct Entry;

  Kind Type = Kind::Null;
  std::string Scalar;            // Text, Bool, Int, Float: as written
  std::vector<YamlValue> Items;  // Sequence
  std::vector<Entry> Entries;    // Mapping, in file order
  int Line = 0;  // 1-based line where the value starts in its file; 0 when built in code

  bool IsNull() const { return Type == Kind::Null; }
  bool IsText() const { return Type == Kind::Text; }
  bool IsScalar() const {
    return Type == Kind::Text || Type == Kind::Bool || Type == Kind::Int || Type == Kind::Float;
  }
  bool IsSequence() const { return Type == Kind::Sequence; }
  bool IsMapping() const { return Type == Kind::Mapping; }
  // The value under `key` of a mapping; nullptr when absent or when this is no mapping.
  const YamlValue* Find(std::string_view key) const;

  // Parses the first document of `text` within the bounds above; an empty document is Null.
  // Errors start with "yaml: ".
  static absl::StatusOr<YamlValue> Parse(const std::string& text);

  // Builders, for values to be written.
  static YamlValue Text(std::string text);
  static YamlValue Int(int64_t n);
  static YamlValue Bool(bool b);
  static YamlValue List();
  static YamlValue Map();
  // Sets `key` of a mapping, replacing the value of an existing key.
  YamlValue& Set(std::string key, YamlValue value);
  // Appends to a sequence.
  YamlValue& Append(YamlValue value);
};

struct YamlValue::Entry {
  std::string Key;
  YamlValue Value;
};

// How the core schema types a plain (unquoted) scalar: Null, Bool, Int, Float or Text.
YamlValue::Kind ResolvePlainScalar(std::string_view s);

// An Int scalar's value, when it fits into 64 bits.
std::optional<int64_t> ParseYamlInt(std::string_view s);

// A duration text: decimal numbers, each with an optional fraction and a unit among ns, us
// (or µs), ms, s, m, h, with an optional leading sign ("30s", "1h30m", "1.5h", "-2m"), or a
// bare "0". Infinite durations are not durations here; nullopt for anything else.
std::optional<absl::Duration> ParseDurationText(std::string_view text);

// A YAML value as JSON: mappings become objects, sequences arrays, Int 64-bit integers, Float
// doubles, Bool booleans, Null null, Text strings. What JSON cannot carry exactly (an Int beyond
// 64 bits, .inf, .nan) stays the text as written.
nlohmann::json YamlToJson(const YamlValue& value);

// Reads the keys of one mapping into typed fields. The first error of a reader and of every
// sub-reader made from it is kept (later reads do nothing) and is what status() answers. A
// reader refers to its YamlValue: the value must outlive it.
class YamlFields {
 public:
  // Reads a document's root `value`: a mapping or null (null reads as a mapping without keys;
  // anything else is a type error naming `what`, e.g. "app.yaml"). Keys under it are named by
  // their paths from the root ("database.port").
  YamlFields(const YamlValue& value, std::string_view what);

  bool ok() const { return state_->status.ok(); }
  absl::Status status() const { return state_->status; }

  // Any scalar, as written.
  void Text(std::string_view key, std::string& out);
  // An int scalar within the range of int.
  void Int(std::string_view key, int& out);
  void Int(std::string_view key, int64_t& out);
  // A bool scalar.
  void Bool(std::string_view key, bool& out);
  void Bool(std::string_view key, std::optional<bool>& out);  // absent or null: not stated
  // A sequence of scalars, each as written; a null item reads as "".
  void TextList(std::string_view key, std::vector<std::string>& out);
  // A mapping of scalars, each as written; a null value reads as "".
  void TextMap(std::string_view key, std::map<std::string, std::string>& out);
  // The mapping under `key` read in turn; absent or null reads as a mapping without keys.
  YamlFields Mapping(std::string_view key);
  // The mapping's entries, when the reader's value is a mapping (empty otherwise).
  const std::vector<YamlValue::Entry>& Entries() const;
  // A reader for one value found in Entries(), named `key` under this reader's path.
  YamlFields Entry(std::string_view key, const YamlValue& value);
  // The value under `key` when it is of `kind` (nullptr when absent or null, or on a type
  // error, which is recorded naming `want`).
  const YamlValue* Value(std::string_view key, YamlValue::Kind kind, std::string_view want);

  // Records an error of this reader (the first one wins), for checks of the caller's own.
  void Fail(absl::Status status);
  // The full path of `key` under this reader ("database.port").
  std::string PathOf(std::string_view key) const;

 private:
  struct State {
    absl::Status status;
  };
  YamlFields(const YamlValue* value, std::string path, std::shared_ptr<State> state);
  const YamlValue* field(std::string_view key) const;
  void typeError(const YamlValue& found, std::string_view key, std::string_view want);

  const YamlValue* value_;  // the mapping read; nullptr when it is absent or of another type
  std::string path_;
  std::shared_ptr<State> state_;
};

// The type error every reader of this layer reports:
// "yaml: line L: cannot unmarshal !!str `x` into <path> of type <want>".
absl::Status YamlTypeError(const YamlValue& found, std::string_view path, std::string_view want);

// `value` as a YAML document in the house form (see the top of this file), ending in a newline.
std::string EmitYaml(const YamlValue& value);

// `text` as one double-quoted YAML scalar with EmitYaml's escapes, for a value that a file
// written from a template always quotes.
std::string QuoteYamlText(std::string_view text);

// Whether `text` holds NEL, LS or PS, which YAML 1.1 readers take for line breaks: a writer
// other than EmitYaml must escape them.
bool HasYaml11LineBreak(std::string_view text);

}  // namespace trevik::config
