/*
 * Runs the router in memory, with no server or socket. The fixture registers a small set of
 * overlapping routes under "/admin", and Serve turns a method and a target into an httplib
 * request, passes it through ServeHTTP and collects what was written. Each handler answers with
 * its own name, so the body tells which route was chosen.
 */
#include "internal/web/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace trevik::web {
namespace {

// What a test can observe of one answer; location and allow are "" when the header was not set.
struct Result {
  int status;
  std::string body;
  std::string location;
  std::string allow;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto named = [](std::string name, std::string param = "") -> Handler {
      // Captures by value, because the handler is stored in the router and runs after the lambda's
      // arguments are gone.
      return [name, param](Request& r, Response& w) {
        std::string body = name;
        if (!param.empty()) body += " " + param + "=" + r.PathValue(param);
        w.Send(200, "text/plain", body);
      };
    };
    router_.Handle("GET", "/admin/{$}", named("dashboard"));
    router_.Handle("GET", "/admin/static/", named("static"));
    router_.Handle("GET", "/admin/apps", named("apps"));
    router_.Handle("GET", "/admin/apps/new", named("new"));
    router_.Handle("POST", "/admin/apps/new", named("create"));
    router_.Handle("GET", "/admin/apps/{appID}", named("detail", "appID"));
    router_.Handle("POST", "/admin/apps/{appID}/scan", named("scan", "appID"));
    router_.Handle("POST", "/admin/logout", named("logout"));
  }

  Result Serve(const std::string& method, const std::string& target) {
    httplib::Request raw;
    raw.method = method;
    raw.target = target;
    // Cuts the query off but decodes nothing, so the cases write paths in their decoded form, with
    // raw spaces and UTF-8 bytes.
    raw.path = target.substr(0, target.find('?'));
    httplib::Response res;
    Request r(raw, {});
    Response w(res);
    router_.ServeHTTP(r, w);
    return {res.status, res.body, res.get_header_value("Location"), res.get_header_value("Allow")};
  }

  Router router_{"/admin"};
};

// "/admin/apps/new" scores 2,2,2 on the literal and 2,2,1 on {appID}, so "new" answers.
// "/admin/apps/" reaches the wildcard with an empty last segment, and "/admin/apps/new/scan" has
// four parts, which only the scan pattern fits, so there "new" is an appID.
TEST_F(RouterTest, MatchesLiteralsBeforeWildcardsAndHandsOverPathValues) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"GET", "/admin/", "dashboard"},
      {"HEAD", "/admin/", "dashboard"},
      {"GET", "/admin/apps", "apps"},
      {"GET", "/admin/apps/new", "new"},
      {"POST", "/admin/apps/new", "create"},
      {"GET", "/admin/apps/shop", "detail appID=shop"},
      {"GET", "/admin/apps/", "detail appID="},
      {"GET", "/admin/apps/café", "detail appID=café"},
      {"POST", "/admin/apps/new/scan", "scan appID=new"},
      {"GET", "/admin/static/", "static"},
      {"GET", "/admin/static/htmx.min.js", "static"},
      {"HEAD", "/admin/static/pico.min.css", "static"},
  };
  for (auto [method, path, want] : cases) {
    Result res = Serve(method, path);
    EXPECT_EQ(res.status, 200) << method << " " << path;
    EXPECT_EQ(res.body, want) << method << " " << path;
  }
}

TEST_F(RouterTest, AnswersOtherMethodsWith405AndUnknownPathsWith404) {
  Result logout = Serve("GET", "/admin/logout");
  EXPECT_EQ(logout.status, 405);
  EXPECT_EQ(logout.allow, "POST");
  Result create = Serve("DELETE", "/admin/apps/new");
  EXPECT_EQ(create.status, 405);
  // GET and POST come from the literal pattern, GET again from {appID}, and HEAD is added beside
  // GET; the repeat is merged.
  EXPECT_EQ(create.allow, "GET, HEAD, POST");

  // "/" and "/other" fail the root prefix; the rest lie below the root but fit no pattern for any
  // method.
  for (const char* path : {"/admin/nope", "/admin/apps/shop/extra", "/", "/other", "/admin/x/",
                           "/admin/apps/a/scan/"}) {
    Result res = Serve("GET", path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
}

TEST_F(RouterTest, RedirectsToCleanPathsThatStayBelowTheRoot) {
  // "/admin//x" is redirected although no route matches "/admin/x", since cleaning comes before
  // route lookup. "/admin/static" is clean already and gets its slash from the subtree check at
  // the end.
  const std::pair<const char*, const char*> cases[] = {
      {"/admin", "/admin/"},
      {"/admin?x=1", "/admin/?x=1"},
      {"/admin//apps", "/admin/apps"},
      {"/admin/./apps/../apps/new", "/admin/apps/new"},
      {"/admin/static", "/admin/static/"},
      {"/admin/apps/../apps/caf\xc3\xa9", "/admin/apps/caf%C3%A9"},
      {"/admin/./a b\\c", "/admin/a%20b%5Cc"},
      {"/admin//x?q=a\"b<c>", "/admin/x?q=a%22b%3Cc%3E"},
  };
  for (auto [target, want] : cases) {
    Result res = Serve("GET", target);
    EXPECT_EQ(res.status, 301) << target;
    EXPECT_EQ(res.location, want) << target;
  }
  // Cleaning that would leave the console is not followed: no Location to another host.
  for (const char* target : {"//evil.example/admin/", "/admin/..//evil.example/",
                             "/\\evil.example/.", "/admin/../..//evil.example"}) {
    Result res = Serve("GET", target);
    EXPECT_EQ(res.status, 404) << target;
    // An empty Location shows that Redirect was not called, as its fallback would have sent
    // "/admin/".
    EXPECT_EQ(res.location, "") << target;
  }
}

}  // namespace
}  // namespace trevik::web
