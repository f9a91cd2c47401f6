/*
 * Builds values with the Y helpers, writes them with WriteYAML and checks the text. The first test
 * compares the layout byte for byte, then parses it back and compares structures with same. The
 * second sends awkward texts through the writer and YamlValue::Parse, both under a key and in a
 * list. The third checks only the start and the leaf of a deeply nested list, without parsing it.
 */
#include "cmd/trevik/admin/yaml_text.h"

#include <gtest/gtest.h>

namespace trevik::admin {
namespace {

using config::YamlValue;

// Same kinds, texts and structure; mapping keys compared as sets (the writer sorts them).
bool same(const YamlValue& a, const YamlValue& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == YamlValue::Kind::Sequence) {
    if (a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (!same(a.items[i], b.items[i])) return false;
    }
    return true;
  }
  if (a.kind == YamlValue::Kind::Mapping) {
    // With unique keys, which YSet ensures, equal sizes and a match in `b` for each key of `a`
    // leave no room for an extra entry on either side.
    if (a.entries.size() != b.entries.size()) return false;
    for (const auto& e : a.entries) {
      const YamlValue* other = b.Find(e.first);
      if (other == nullptr || !same(e.second, *other)) return false;
    }
    return true;
  }
  // Two nulls match whatever their scalar holds; the other scalars must agree character by
  // character.
  return a.kind == YamlValue::Kind::Null || a.scalar == b.scalar;
}

TEST(WriteYAML, ConsoleLayout) {
  YamlValue doc = YMap();
  YSet(doc, "zeta", YText("last"));
  YSet(doc, "alpha", YTextList({}));
  YamlValue nested = YMap();
  YSet(nested, "query", YText("SELECT a\nFROM t"));
  YSet(nested, "trailing", YText("two\nlines\n"));
  YSet(nested, "empty", YMap());
  YSet(nested, "count", YInt(-3));
  YSet(nested, "flag", YBool(true));
  YSet(nested, "nothing", YamlValue());
  YSet(doc, "mid", std::move(nested));
  YamlValue route = YMap();
  YSet(route, "path", YText("/t/{id}"));
  YSet(route, "method", YText("GET"));
  // The text 1.0 needs its quotes, since plain it would read back as a number. The mapping and the
  // inner list check that a nested collection starts on the line of its dash.
  YSet(doc, "list", YList({YText("1.0"), route, YTextList({"a", "b"}), YText("x\ny")}));
  YSet(doc, "weird key: #1", YText(" padded"));
  const std::string text = WriteYAML(doc);
  EXPECT_EQ(text,
            "alpha: []\n"
            "list:\n"
            "    - \"1.0\"\n"
            "    - method: GET\n"
            "      path: /t/{id}\n"
            "    - - a\n"
            "      - b\n"
            "    - |-\n"
            "        x\n"
            "        y\n"
            "mid:\n"
            "    count: -3\n"
            "    empty: {}\n"
            "    flag: true\n"
            "    nothing: null\n"
            "    query: |-\n"
            "        SELECT a\n"
            "        FROM t\n"
            "    trailing: |\n"
            "        two\n"
            "        lines\n"
            "\"weird key: #1\": \" padded\"\n"
            "zeta: last\n");
  auto back = YamlValue::Parse(text);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_TRUE(same(*back, doc)) << text;
}

// Texts a literal block cannot carry as they are come out double-quoted, and every text reads
// back unchanged.
TEST(WriteYAML, EveryTextReadsBack) {
  const std::vector<std::string> texts = {
      "a\n\nb",   " lead\nx",   "\nfirst", "x\n\n",    "tab\tin\nside",
      "cr\r\nlf", "ctl\x01\nx", "bad\xff", "é\nü",     "- x\ny",
      "# c\nd",   "a: b\nc",    "",        "\"q\"\n'", "\\"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    YamlValue doc = YMap();
    YSet(doc, "k", YText(t));
    YSet(doc, "l", YList({YText(t)}));
    auto back = YamlValue::Parse(WriteYAML(doc));
    ASSERT_TRUE(back.ok()) << back.status() << "\n" << WriteYAML(doc);
    // The single invalid byte comes back as the three UTF-8 bytes of U+FFFD; the other texts must
    // return unchanged.
    const std::string want = t == "bad\xff" ? "bad\xef\xbf\xbd" : t;
    EXPECT_EQ(back->Find("k")->scalar, want);
    // Matters most for the empty text, which would read back as null if it were written plain.
    EXPECT_TRUE(back->Find("k")->IsText());
    EXPECT_EQ(back->Find("l")->items.at(0).scalar, want);
  }
}

// Deep nesting costs no native stack.
TEST(WriteYAML, DeepNesting) {
  YamlValue doc = YText("leaf");
  for (int i = 0; i < 20000; ++i) {
    // The value is moved in with push_back because a braced list would copy it, and copying
    // recurses through all the levels built so far.
    YamlValue outer = YList({});
    outer.items.push_back(std::move(doc));
    doc = std::move(outer);
  }
  const std::string text = WriteYAML(doc);
  EXPECT_EQ(text.substr(0, 6), "- - - ");
  EXPECT_NE(text.find("leaf\n"), std::string::npos);
  // Freed level by level: the destructor itself would recurse.
  while (doc.kind == YamlValue::Kind::Sequence) {
    // The inner value lives inside `doc`, so it is moved to a local first; otherwise the
    // assignment would free its own source.
    YamlValue inner = std::move(doc.items[0]);
    doc = std::move(inner);
  }
}

}  // namespace
}  // namespace trevik::admin
