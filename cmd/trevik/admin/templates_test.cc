/*
 * Checks the templates from loading to finished page. The first test takes the embedded set
 * through loadTemplates; the others hand Templates::Load small in-memory files, so that each rule
 * is seen on its own. The files then go to Render with a PageData value, and the resulting text is
 * compared. Between them the tests cover escaping by context, sections, lists and includes, and
 * the errors of loading and of rendering an unknown name.
 */
#include "cmd/trevik/admin/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace trevik::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Put in front of the small templates here; the load refuses a file that does not begin with it,
// as the first refused case below shows.
constexpr std::string_view kEscape = "{{%AUTOESCAPE context=\"HTML\"}}";

// A failed load is recorded without ending the test and comes back as null, so callers assert on
// the pointer before they use it.
std::unique_ptr<Templates> LoadOrDie(const std::vector<EmbeddedFile>& files) {
  auto t = Templates::Load(files);
  EXPECT_TRUE(t.ok()) << t.status();
  return t.ok() ? std::move(*t) : nullptr;
}

TEST(Templates, EveryPageAndPartialIsEmbeddedAndParses) {
  auto t = loadTemplates();
  ASSERT_TRUE(t.ok()) << t.status();
  std::vector<std::string> names = (*t)->Names();
  std::set<std::string> have(names.begin(), names.end());
  // The names wanted are a minimum: an additional template does not fail the test, a missing or
  // renamed one does.
  for (const char* want :
       {"2fa_setup.html", "2fa_verify.html", "app_detail.html", "apps.html", "apps_new.html",
        "dashboard.html", "infra.html", "login.html", "security.html", "server_detail.html",
        "server_new.html", "users.html", "partials/apps_list.html", "partials/cron_jobs.html",
        "partials/flash.html", "partials/footer.html", "partials/header.html",
        "partials/infra_status.html", "partials/services_status.html"}) {
    EXPECT_TRUE(have.contains(want)) << want;
  }
  // The prefix has to sit at the very first byte, so even a blank line or a comment ahead of it
  // fails here.
  for (const EmbeddedFile& f : TemplateFiles()) {
    EXPECT_TRUE(f.Data.starts_with(kEscape)) << f.Name;
  }
}

TEST(Templates, EscapesValuesForTheirPlaceInThePage) {
  const std::string page = std::string(kEscape) +
                           "<p title=\"{{V}}\">{{V}}</p>"
                           "<a href=\"{{URL}}\">x</a>"
                           "<a href=\"/admin/apps/{{V:u}}\">y</a>"
                           "<script>var v = \"{{V}}\";</script>"
                           "<img src=\"{{Data:x-safeURL}}\">{{Raw:x-safe}}";
  auto t = LoadOrDie({{"p.html", page}});
  ASSERT_NE(t, nullptr);
  // V holds quotes, angle brackets, an ampersand and an apostrophe, so one value shows a different
  // escaping in the attribute, the text, the URL path and the script string. Data and Raw go
  // through the raw modifiers and must come out unchanged.
  PageData data = {{"V", "\"><script>alert(1)</script>&'"},
                   {"URL", "javascript:alert(1)"},
                   {"Data", "data:image/png;base64,iVBORw0KGgo="},
                   {"Raw", "<b>trusted</b>"}};
  auto out = t->Render("p.html", data);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_THAT(*out, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(*out, HasSubstr("<p title=\"&quot;&gt;&lt;script&gt;"));
  EXPECT_THAT(*out, Not(HasSubstr("javascript:alert")));
  EXPECT_THAT(*out, HasSubstr("/admin/apps/%22%3E%3Cscript%3E"));
  EXPECT_THAT(*out, HasSubstr("var v = \"\\x22\\x3e\\x3cscript\\x3e"));
  EXPECT_THAT(*out, HasSubstr("src=\"data:image/png;base64,iVBORw0KGgo=\""));
  EXPECT_THAT(*out, HasSubstr("<b>trusted</b>"));
}

TEST(Templates, SectionsListsObjectsAndIncludesSeeThePageData) {
  const std::string partial = std::string(kEscape) + "[{{Title}}{{#User}} {{Username}}{{/User}}]";
  const std::string page = std::string(kEscape) +
                           "{{>HEAD}}"
                           "{{#has_Apps}}<ul>{{/has_Apps}}{{#Apps}}<li>{{item}}</li>{{/Apps}}"
                           "{{#has_Apps}}</ul>{{/has_Apps}}{{#not_Apps}}none{{/not_Apps}}"
                           "{{#Jobs}}({{name}}:{{#enabled}}on{{/enabled}}"
                           "{{#not_enabled}}off{{/not_enabled}}/{{Title}}){{/Jobs}}"
                           "{{#Count}}n={{Count}}{{/Count}}{{#not_Zero}}z{{/not_Zero}}";
  auto t = LoadOrDie({{"page.html", page}, {"partials/head.html", partial}});
  ASSERT_NE(t, nullptr);
  // Each job probes one state of `enabled`: true gives "on", false gives "off", and the absent key
  // of "c" gives neither. Title is set only at the top, so the "/T" inside each job proves that
  // outer values stay visible there.
  PageData data = {
      {"Title", "T"},
      {"User", {{"Username", "alice"}}},
      {"Apps", {"shop", "blog"}},
      {"Jobs",
       {{{"name", "a"}, {"enabled", true}}, {{"name", "b"}, {"enabled", false}}, {{"name", "c"}}}},
      {"Count", 3},
      {"Zero", 0}};
  auto out = t->Render("page.html", data);
  ASSERT_TRUE(out.ok()) << out.status();
  // An absent key shows neither its section nor its not_ section.
  EXPECT_EQ(*out, "[T alice]<ul><li>shop</li><li>blog</li></ul>(a:on/T)(b:off/T)(c:/T)n=3z");

  // Title, User, Jobs and Count are absent, so the partial shrinks to "[]" and their sections
  // vanish. Apps and Zero are present but empty, which opens their not_ sections: "none", then
  // "z".
  auto empty = t->Render("page.html", {{"Apps", PageData::array()}, {"Zero", ""}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "[]nonez");
}

TEST(Templates, RefusesUnsafeOrBrokenFilesAtLoad) {
  const std::pair<std::vector<EmbeddedFile>, const char*> cases[] = {
      {{{"a.html", "<p>{{X}}</p>"}}, "does not start with"},
      {{{"a.html", "{{%AUTOESCAPE context=\"HTML\"}}{{X:none}}"}}, ":none"},
      {{{"a.html", "{{%AUTOESCAPE context=\"HTML\"}}{{#S}}open"}}, "invalid template"},
      {{{"a.html", "{{%AUTOESCAPE context=\"HTML\"}}{{>MISSING}}"}}, "does not exist"},
      {{{"a.html", "{{%AUTOESCAPE context=\"HTML\"}}{{>LOOP}}"},
        {"partials/loop.html", "{{%AUTOESCAPE context=\"HTML\"}}{{>LOOP}}"}},
       "nest too deep"},
  };
  // Every case must fail in Load itself, before any Render. The last one is a partial that
  // includes itself, which has to end in an error rather than in endless recursion.
  for (const auto& [files, want] : cases) {
    auto t = Templates::Load(files);
    ASSERT_FALSE(t.ok()) << want;
    EXPECT_THAT(std::string(t.status().message()), HasSubstr(want));
  }
  auto t = LoadOrDie({{"a.html", std::string(kEscape) + "x"}});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Render("nope.html", {}).status().message(), "template nope.html not found");
}

}  // namespace
}  // namespace trevik::admin
