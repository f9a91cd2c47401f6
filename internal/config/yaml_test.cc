/*
 * Checks the YAML layer in both directions, then the loaders built on it. Reading tests pass a
 * text through YamlValue::Parse and look at the tree, at what a YamlFields makes of it, or at the
 * JSON form. Writing tests build a YamlValue in code and compare the emitted text, or parse it
 * again to see that nothing changed. Much of this is tables whose rows pair an input with its
 * expected result. Tests share no state; the last one needs real files and writes them under a
 * temporary directory.
 */
#include "internal/config/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/config/config.h"
#include "internal/config/queries.h"
#include "internal/config/schema.h"
#include "tests/support/support.h"

namespace trevik::config {
namespace {

using Kind = YamlValue::Kind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One table for the scalar rules: how a value written in a file is typed, and what each kind
// of key makes of it.
TEST(YamlScalarTest, TypingAndTypedKeys) {
  struct Case {
    std::string written;  // the value as it stands after "k: "
    Kind kind;
    // What an int, a bool and a text key read; "!" marks a type error.
    std::string asInt, asBool, asText;
  };
  // The kind follows from how a scalar is written, not from its size or from the key that reads
  // it. So 2147483648, one above the largest int, is still an Int and fails just in the int
  // column. 0x1F gives 1*16 + 15 = 31 to an int key, while a text key gets the four characters as
  // written.
  const Case cases[] = {
      {"3306", Kind::Int, "3306", "!", "3306"},
      {"-42", Kind::Int, "-42", "!", "-42"},
      {"+7", Kind::Int, "7", "!", "+7"},
      {"0x1F", Kind::Int, "31", "!", "0x1F"},
      {"0o17", Kind::Int, "15", "!", "0o17"},
      {"017", Kind::Int, "17", "!", "017"},  // decimal: no YAML 1.1 octal
      {"2147483647", Kind::Int, "2147483647", "!", "2147483647"},
      {"2147483648", Kind::Int, "!", "!", "2147483648"},  // beyond an int key's range
      {"1_000", Kind::Text, "!", "!", "1_000"},
      {"-0x5", Kind::Text, "!", "!", "-0x5"},
      {"\"3306\"", Kind::Text, "!", "!", "3306"},
      {"'7'", Kind::Text, "!", "!", "7"},
      {"1.5", Kind::Float, "!", "!", "1.5"},
      {"1.", Kind::Float, "!", "!", "1."},
      {".5", Kind::Float, "!", "!", ".5"},
      {"1e3", Kind::Float, "!", "!", "1e3"},
      {"-.inf", Kind::Float, "!", "!", "-.inf"},
      {".NaN", Kind::Float, "!", "!", ".NaN"},
      {"true", Kind::Bool, "!", "true", "true"},
      {"False", Kind::Bool, "!", "false", "False"},
      {"TRUE", Kind::Bool, "!", "true", "TRUE"},
      {"yes", Kind::Text, "!", "!", "yes"},
      {"on", Kind::Text, "!", "!", "on"},
      {"\"true\"", Kind::Text, "!", "!", "true"},
      {"soon", Kind::Text, "!", "!", "soon"},
      {"|-\n  two\n  lines", Kind::Text, "!", "!", "two\nlines"},
      {"!!str 12", Kind::Text, "!", "!", "12"},
      // Null leaves every field as it was ("-" below is the untouched start value).
      {"~", Kind::Null, "-", "-", "-"},
      {"null", Kind::Null, "-", "-", "-"},
      {"", Kind::Null, "-", "-", "-"},
      {"[1]", Kind::Sequence, "!", "!", "!"},
      {"{a: 1}", Kind::Mapping, "!", "!", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // The block text row brings its own line breaks and two-space indentation, so it nests under k
    // without further help. The empty row becomes a key with nothing after it.
    absl::StatusOr<YamlValue> doc = YamlValue::Parse("k: " + c.written + "\n");
    ASSERT_TRUE(doc.ok()) << doc.status();
    const YamlValue* v = doc->Find("k");
    // A null value still has its entry in the mapping, so Find answers nullptr for an absent key
    // but not for the ~ row.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Type, c.kind);
    if (!c.written.empty() && c.written[0] != '|') {
      EXPECT_EQ(v->Line, 1);
    }

    // Each key kind reads the value into a fresh field: "!" for a type error, "-" when the
    // field kept its start value.
    auto outcome = [](YamlFields& f, const std::string& got) {
      if (f.ok()) return got;
      const std::string msg(f.status().message());
      EXPECT_THAT(msg, StartsWith("yaml: line 1: cannot unmarshal "));
      EXPECT_THAT(msg, HasSubstr(" into k of type "));
      // The explicit std::string matters: the lambda's return type is deduced, and `return got`
      // has already made it std::string.
      return std::string("!");
    };
    {
      // Each key kind gets a new reader because the first error sticks and turns later reads into
      // no-ops. With one shared reader, a failed int read would hide what the bool and text keys
      // do.
      YamlFields f(*doc, "file");
      // The start value must be one that no row reads as; otherwise a successful read would pass
      // for an untouched field.
      int n = -999;
      f.Int("k", n);
      EXPECT_EQ(outcome(f, n == -999 ? "-" : std::to_string(n)), c.asInt);
    }
    {
      YamlFields f(*doc, "file");
      // An optional tells "not stated" from a stated false. A plain bool starting at false could
      // not separate the False row from the null rows.
      std::optional<bool> b;
      f.Bool("k", b);
      EXPECT_EQ(outcome(f, !b ? "-" : *b ? "true" : "false"), c.asBool);
    }
    {
      YamlFields f(*doc, "file");
      std::string t = "-";
      f.Text("k", t);
      EXPECT_EQ(outcome(f, t), c.asText);
    }
  }
}

TEST(YamlScalarTest, TypeErrorsNameTheKeyPathAndTheValue) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // The expected messages are compared whole. A sequence or mapping is named by its tag alone, and
  // a scalar also by its text, cut to 64 characters plus "..." when it is as long as the 100 x's
  // here.
  const Case cases[] = {
      {"database:\n  port: \"3306\"\n",
       "yaml: line 2: cannot unmarshal !!str `3306` into database.port of type int"},
      {"database:\n  port: 1.5\n",
       "yaml: line 2: cannot unmarshal !!float `1.5` into database.port of type int"},
      {"database: [a]\n", "yaml: line 1: cannot unmarshal !!seq into database of type mapping"},
      {"database:\n  port: {a: 1}\n",
       "yaml: line 2: cannot unmarshal !!map into database.port of type int"},
      {"enabled: \"" + std::string(100, 'x') + "\"\n", "yaml: line 1: cannot unmarshal !!str `" +
                                                           std::string(64, 'x') +
                                                           "...` into enabled of type bool"},
      {"- a\n", "yaml: line 1: cannot unmarshal !!seq into file of type mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    absl::StatusOr<YamlValue> doc = YamlValue::Parse(c.yaml);
    ASSERT_TRUE(doc.ok()) << doc.status();
    YamlFields root(*doc, "file");
    int port = 0;
    bool enabled = false;
    // Every row runs both reads, and the key that a row leaves out adds no error. For `database:
    // [a]`, Mapping records the error and the Int on the reader it returns does nothing. The
    // sub-reader is a temporary, but its error outlives it in the state shared with root.
    root.Mapping("database").Int("port", port);
    root.Bool("enabled", enabled);
    EXPECT_EQ(root.status().message(), c.want);
  }
}

// Needed for units longer than one character, such as "- ", which std::string's count constructor
// cannot repeat.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(YamlParseTest, RefusesWhatNoConfigurationNeeds) {
  // A few hundred bytes whose aliases expand to 9^9 values.
  std::string bomb =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each list holds nine aliases of the one before, so its size is 1 + 9 times the previous size:
  // a has 10 values, b 91, c 820, d 7,381 and e 66,430. That makes 74,732 so far, and f would add
  // 597,871, which crosses the base of 100,000 values.
  for (char c = 'b'; c <= 'i'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) bomb += std::string(k ? "," : "") + "*" + prev;
    bomb += "]\n";
  }
  // Few values, but a 20 KB text aliased 9^4 times: gigabytes if copied.
  std::string textBomb = "a: &a \"" + std::string(20'000, 'x') + "\"\n";
  // Here the byte bound has to act, as c is reached with about a hundred values. a and b hold
  // 20,000 + 180,000 bytes, and c would add 1,620,000, more than the 1,048,576 allowed beyond the
  // size of the text.
  for (char c = 'b'; c <= 'f'; ++c) {
    const char prev = static_cast<char>(c - 1);
    textBomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) textBomb += std::string(k ? "," : "") + "*" + prev;
    textBomb += "]\n";
  }
  struct Case {
    std::string name, yaml, want;
  };
  // `want` is a part of the message. The self-alias row asks for no more than the common prefix,
  // so it pins the refusal but not which check makes it.
  const Case cases[] = {
      {"alias bomb", bomb, "values (an alias counts at each use)"},
      {"alias bomb of a long text", textBomb, "bytes of text (an alias counts at each use)"},
      {"deep flow nesting", std::string(100'000, '[') + std::string(100'000, ']'),
       "nesting deeper than 256 levels"},
      {"deep block nesting", repeat("- ", 20'000) + "x", "nesting deeper than 256 levels"},
      {"nesting above the bound", std::string(300, '[') + std::string(300, ']'),
       "nesting deeper than 256 levels"},
      {"an anchor aliased inside itself", "a: &x [*x]\n", "yaml: "},
      {"repeated key", "a: 1\nb: 2\na: 3\n",
       "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"key that is no scalar", "? [a, b]\n: c\n", "yaml: line 1: mapping key is not a scalar"},
      {"syntax", "a: [unclosed\n", "yaml: line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<YamlValue> doc = YamlValue::Parse(c.yaml);
    ASSERT_FALSE(doc.ok());
    EXPECT_THAT(std::string(doc.status().message()), StartsWith("yaml: "));
    EXPECT_THAT(std::string(doc.status().message()), HasSubstr(c.want));
  }
  // Line a takes 62 bytes and the eight others 35 each, 342 in all. The allowance of one value per
  // byte therefore adds next to nothing, and it is the aliases that exceed the bound.
  EXPECT_LT(bomb.size(), 400u);

  // What stays allowed: nesting up to the bound, and aliases used the way people use them.
  EXPECT_TRUE(YamlValue::Parse(std::string(256, '[') + std::string(256, ']')).ok());
  // The shared mapping counts 7 values: itself, its three members and the three tags. With 500
  // aliases that is 501 * 7 = 3,507 values, far below the bound.
  std::string shared = "base: &b {retries: 3, delay: 5m, tags: [a, b, c]}\n";
  for (int i = 0; i < 500; ++i) shared += "job" + std::to_string(i) + ": *b\n";
  absl::StatusOr<YamlValue> doc = YamlValue::Parse(shared);
  ASSERT_TRUE(doc.ok()) << doc.status();
  EXPECT_EQ(doc->Find("job499")->Find("tags")->Items.size(), 3u);
  // A long text with no alias is no bomb, whatever its size.
  absl::StatusOr<YamlValue> longText = YamlValue::Parse("q: \"" + std::string(3 << 20, 'y') +
                                                        "\"\nr: [" + repeat("z,", 1000) + "]\n");
  // The text is three times the base allowance of 1 << 20 bytes. It passes because the bound grows
  // with the size of the document's own text.
  ASSERT_TRUE(longText.ok()) << longText.status();
  EXPECT_EQ(longText->Find("q")->Scalar.size(), 3u << 20);
}

TEST(YamlJsonTest, ValuesKeepTheirTypes) {
  absl::StatusOr<YamlValue> doc = YamlValue::Parse(R"(
args: [1, 2.5, "3", true, null, 0x10, 9223372036854775807, 99999999999999999999, .inf, soon]
nested: {k: v, n: -4, deeper: [[]]}
)");
  ASSERT_TRUE(doc.ok()) << doc.status();
  // nlohmann::json keeps object keys sorted, hence "deeper" before "k" and "n".
  // 9223372036854775807 is 2^63 - 1 and stays a number; the twenty nines do not fit into 64 bits
  // and become a string.
  EXPECT_EQ(YamlToJson(*doc).dump(),
            R"({"args":[1,2.5,"3",true,null,16,9223372036854775807,"99999999999999999999",)"
            R"(".inf","soon"],"nested":{"deeper":[[]],"k":"v","n":-4}})");
  EXPECT_EQ(YamlToJson(YamlValue{}).dump(), "null");
}

TEST(YamlJsonTest, DurationTexts) {
  struct Case {
    const char* text;
    std::optional<absl::Duration> want;
  };
  // A number needs a unit, so "5" is refused while a bare "0" is taken. \xC2\xB5 is the micro sign
  // in UTF-8.
  const Case cases[] = {
      {"30s", absl::Seconds(30)},
      {"1h30m", absl::Minutes(90)},
      {"1.5h", absl::Minutes(90)},
      {"-2m", absl::Minutes(-2)},
      {"0", absl::ZeroDuration()},
      {"7\xC2\xB5s", absl::Microseconds(7)},
      {"250ms", absl::Milliseconds(250)},
      {"5", std::nullopt},
      {"inf", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDurationText(c.text), c.want) << c.text;
  }
}

TEST(YamlEmitTest, HouseForm) {
  YamlValue route = YamlValue::Map();
  // Keys are set out of order here and in doc, so that the sorted output below shows the emitter's
  // ordering and not the order of insertion.
  route.Set("path", YamlValue::Text("/items/{id}")).Set("method", YamlValue::Text("GET"));
  route.Set("auth", YamlValue::Bool(true));
  YamlValue doc = YamlValue::Map();
  doc.Set("version", YamlValue::Text("1.0"))
      .Set("app", YamlValue::Text("shop"))
      .Set("hosts", YamlValue::List().Append(YamlValue::Text("a.example")))
      .Set("routes", YamlValue::List().Append(route).Append(YamlValue::Map()))
      .Set("none", YamlValue::List())
      .Set("database", YamlValue::Map().Set("port", YamlValue::Int(3306)))
      .Set("query", YamlValue::Text("SELECT id\nFROM t\n"))
      .Set("nested", YamlValue::List().Append(YamlValue::List().Append(YamlValue::Int(1))));
  // The Text 1.0 is quoted because it would read back as a Float, while the Int 3306 stays bare.
  // Inside a list item, further keys line up with the first one after the dash, two columns in and
  // not four.
  EXPECT_EQ(EmitYaml(doc), R"(app: shop
database:
    port: 3306
hosts:
    - a.example
nested:
    - - 1
none: []
query: |
    SELECT id
    FROM t
routes:
    - auth: true
      method: GET
      path: /items/{id}
    - {}
version: "1.0"
)");
}

TEST(YamlEmitTest, EveryTextReadsBackAsWritten) {
  // The BOM literal is split in two because a \x escape takes in every hex digit that follows, and
  // the b of "bom" is one. No entry may be exactly "k": the loop below uses that key to tell a
  // text in value position from one used as a key.
  const std::string texts[] = {
      "",
      " ",
      "plain",
      "1.0",
      "0x10",
      "true",
      "yes",
      "Off",
      "~",
      "null",
      "a: b",
      "a #b",
      "#c",
      "- x",
      "key:",
      "[x]",
      "{x}",
      "*x",
      "&x",
      "!x",
      "|",
      ">",
      "'q'",
      "\"q\"",
      "back\\slash",
      "tab\there",
      "cr\rhere",
      "bell\x07",
      "caf\xc3\xa9",
      "  leading",
      "trailing ",
      "two\nlines",
      "two\nlines\n",
      "keep\n\n\n",
      "\nfirst empty",
      "\n",
      "\n\n",
      " indented\nsecond",
      "a\n\n\nb",
      "---",
      "...",
      "<<",
      "%x",
      "@x",
      "`x",
      "\xEF\xBB\xBF"
      "bom",
      "nel\xC2\x85here",
      "SELECT a,\n\tb\nFROM t\t\n",
      "\tfirst tab\nsecond",
      "line\n    \n  spaces only\n",
      "ls\xE2\x80\xA8here",
      "\xFF\xFEnot utf-8",
      std::string(2000, 'k'),  // beyond the length of an implicit key
      std::string(1100, '[') + "\x1a",
      "1_000",
      "12:30:45",
      "2024-01-15",
      "ps\xE2\x80\xA9here",
      "two\nlines\xC2\x85nel",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // Each text is tried as the root, a mapping value, a mapping key, a list item and a value of a
    // mapping inside a list, since quoting and indentation depend on the position. The empty text
    // is replaced by "e" where it would be the key.
    for (const YamlValue& doc :
         {YamlValue::Text(t), YamlValue::Map().Set("k", YamlValue::Text(t)),
          YamlValue::Map().Set(t.empty() ? "e" : t, YamlValue::Int(1)),
          YamlValue::List().Append(YamlValue::Text(t)),
          YamlValue::List().Append(YamlValue::Map().Set("k", YamlValue::Text(t)))}) {
      const std::string text = EmitYaml(doc);
      absl::StatusOr<YamlValue> back = YamlValue::Parse(text);
      ASSERT_TRUE(back.ok()) << text << back.status();
      EXPECT_EQ(EmitYaml(*back), text);
      // Finds the text again from the shape of the parsed document. For a mapping without "k" the
      // result falls through to the root and goes unused, as the branch below checks the key
      // instead.
      const YamlValue* v = back->IsMapping() && back->Find("k") ? back->Find("k")
                           : back->IsSequence() && back->Items[0].IsMapping()
                               ? back->Items[0].Find("k")
                           : back->IsSequence() ? &back->Items[0]
                                                : &*back;
      if (back->IsMapping() && !back->Find("k")) {
        ASSERT_EQ(back->Entries.size(), 1u) << text;
        EXPECT_EQ(back->Entries[0].Key, t.empty() ? "e" : t) << text;
      } else {
        ASSERT_NE(v, nullptr) << text;
        // Comparing the scalar alone is not enough: an unquoted true would come back with the same
        // characters but as a Bool.
        EXPECT_EQ(v->Type, Kind::Text) << text;
        EXPECT_EQ(v->Scalar, t) << text;
      }
    }
  }
}

// Texts that a YAML 1.1 reader would type as something else, or split, are quoted (or escaped);
// everything else comes out exactly as before, plain.
TEST(YamlEmitTest, YamlOneOneFormsAreQuotedOthersStayPlain) {
  // A YAML 1.1 reader takes 1:20 for a base-60 number, 1*60 + 20 = 80, and 12:30:45 for 45045.
  const std::string oldForms[] = {
      "y",
      "N",
      "yes",
      "Off",
      "1_000",
      "-1_0",
      "0b1010",
      "0x_1F",
      "0_7",
      "12:30:45",
      "1:20",
      "-3:25:45",
      "1_0.5",
      "1.",
      "190:20:30.15",
      "2024-01-15",
      "2001-12-14t21:59:43.10-05:00",
      "2001-12-14 21:59:43.10 -5",
      "2002-12-14T01:02:03Z",
  };
  for (const std::string& t : oldForms) {
    EXPECT_EQ(EmitYaml(YamlValue::Map().Set("k", YamlValue::Text(t))), "k: \"" + t + "\"\n");
    EXPECT_EQ(EmitYaml(YamlValue::Map().Set(t, YamlValue::Int(1))), "\"" + t + "\": 1\n");
  }
  // NEL, LS and PS are escaped, in a one-line text and in one that would be a literal block.
  EXPECT_EQ(EmitYaml(YamlValue::Text("a\xC2\x85"
                                     "b\xE2\x80\xA8"
                                     "c\xE2\x80\xA9"
                                     "d")),
            "\"a\\x85b\\Lc\\Pd\"\n");
  // The line break would normally call for a literal block, which has no escapes. The LS forces
  // the double-quoted form, where the line break becomes \n.
  EXPECT_EQ(EmitYaml(YamlValue::Text("a\nb\xE2\x80\xA8")), "\"a\\nb\\L\"\n");
  EXPECT_EQ(QuoteYamlText("v\xE2\x80\xA9\"1\""), "\"v\\P\\\"1\\\"\"");
  EXPECT_TRUE(HasYaml11LineBreak("x\xC2\x85"));
  // Near misses by bytes: é ends in A9 as PS does, and the ellipsis E2 80 A6 shares its first two
  // bytes with LS and PS. Only whole sequences may match.
  EXPECT_FALSE(HasYaml11LineBreak("caf\xC3\xA9 \xE2\x80\xA6"));

  // Several entries sit just outside a 1.1 form: 00:30 starts with a zero, 12:60 has a part above
  // 59, 0x has no digits and 2024-1 is no full date. Quoting them would change files needlessly.
  const std::string ordinary[] = {
      "127.0.0.1", "10.0.0.1", "shop.example.com", "/api",     "v1.2.3", "1.2.3",       "24h",
      "shop_user", "00:30",    "2024-1",           "12:60",    "0x",     "caf\xC3\xA9", "a-b",
      "1_000x",    "no-reply", "on_off",           "SELECT a",
  };
  for (const std::string& t : ordinary) {
    EXPECT_EQ(EmitYaml(YamlValue::Map().Set("k", YamlValue::Text(t))), "k: " + t + "\n") << t;
  }
}

// The bound holds through every loader, and each keeps its own way of failing: a broken app.yaml
// stops the scan at that app, a broken query file or schema.yaml is only skipped.
TEST(YamlLoadersTest, AliasBombsAreRefusedByEveryLoader) {
  std::string bomb = "x: &a [a, a, a, a, a, a, a, a, a, a]\n";
  // Sizes grow as 1 + 10 times the previous one: 11, 111, 1,111 and 11,111 for a to d. The 111,111
  // of e then exceed the value bound.
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? ", " : "") + "*" + char(c - 1);
    bomb += "]\n";
  }
  testing::TempDir root;
  testing::WriteFile(root / "apps/a/app.yaml", "app: a\n");
  testing::WriteFile(root / "apps/a/queries/ok.yaml", "list: SELECT 1\n");
  testing::WriteFile(root / "apps/a/queries/bomb.yaml", bomb);
  testing::WriteFile(root / "apps/a/schema.yaml", "tables: {}\n" + bomb);
  testing::WriteFile(root / "apps/b/app.yaml", "app: b\n" + bomb);
  testing::WriteFile(root / "apps/c/app.yaml", "app: c\n");

  Registry reg(root.path());
  absl::Status s = reg.Load();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), StartsWith("load b: yaml: "));
  EXPECT_THAT(std::string(s.message()), HasSubstr("values (an alias counts at each use)"));
  auto a = reg.GetByApp("a");
  ASSERT_NE(a, nullptr);
  // App a was loaded before the scan stopped at b and stays available. Its count of one is
  // ok.yaml, without the refused file beside it.
  EXPECT_EQ(Queries::OrEmpty(a->Queries).FileCount(), 1u);
  EXPECT_EQ(a->Schema, nullptr);
  EXPECT_EQ(reg.GetByApp("c"), nullptr);  // after a broken app, as for any broken app

  // Called directly, both parsers return the error; passing over a broken file is left to the
  // loading of an app.
  EXPECT_FALSE(ParseQueryFile(bomb).ok());
  EXPECT_FALSE(ParseSchemaYAML(bomb).ok());
}

}  // namespace
}  // namespace trevik::config
