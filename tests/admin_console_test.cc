// trevik-admin over real HTTP: routing, static files, sign-in and its rate limit, the guards
// of every route, client addresses through proxies, hostile input and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "tests/admin_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// EVP_Digest sets n to the digest length, 48 bytes for SHA-384, so the result is 96 lower-case hex
// digits. The static file test compares it as text with the sums file, so the case of the digits
// matters.
std::string sha384Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha384(), nullptr);
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<char*>(md), n));
}

// The checksums the build checks the embedded files against.
std::map<std::string, std::string> pinnedSums() {
  // The sums are read from the source tree when the test runs, not from the binary under test. If
  // the file cannot be opened, the loop reads nothing and the map is empty, which the size check
  // in the static file test catches.
  std::ifstream in(std::string(TREVIK_SOURCE_DIR) + "/cmd/trevik/admin/static/SHA384SUMS");
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The line is split at its first space: "ab12 htmx.min.js" gives the key "htmx.min.js" and the
    // value "ab12". One space must separate the two, since a second one would become part of the
    // key and the lookup by file name would miss.
    out[line.substr(line.find(' ') + 1)] = line.substr(0, line.find(' '));
  }
  return out;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // One console serves every test of this fixture, so sessions and sign-in attempts carry over
  // from test to test. Attempts are limited per client address, which is why the tests sign in
  // from different 127.0.0.x addresses. A new test here should pick an unused one.
  static void SetUpTestSuite() { console_ = new Console(); }
  static void TearDownTestSuite() {
    delete console_;
    console_ = nullptr;
  }
  static Console* console_;
};
Console* ConsoleTest::console_ = nullptr;

TEST_F(ConsoleTest, RoutesAnswer404405And301AsBrowsersExpect) {
  Console& c = *console_;
  HttpResponse root = c.Get("/admin");
  EXPECT_EQ(root.Status, 301);
  EXPECT_EQ(root.Header("Location"), "/admin/");

  // None of these requests has a session, yet they get 404 and not the 303 to the login page. An
  // unmatched path is therefore answered before any session guard runs. The last path has more
  // segments after apps than any route.
  for (const char* path : {"/admin/nope", "/", "/adminx", "/admin/apps/a/b/c"}) {
    HttpResponse res = c.Get(path);
    EXPECT_EQ(res.Status, 404) << path;
    EXPECT_EQ(res.Body, "404 page not found\n") << path;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  }

  // The logout route exists only for POST. Without a session, a 405 with an Allow header instead
  // of a redirect shows that the method is matched before the guard runs.
  HttpResponse logout = c.Get("/admin/logout");
  EXPECT_EQ(logout.Status, 405);
  EXPECT_EQ(logout.Header("Allow"), "POST");
  // Every request is logged with its status and time, 404s and 405s included.
  EXPECT_TRUE(c.process().WaitForOutput("[admin] GET /admin/nope 404 ", std::chrono::seconds(60)));
  EXPECT_TRUE(
      c.process().WaitForOutput("[admin] GET /admin/logout 405 ", std::chrono::seconds(60)));

  // HEAD has to give the status and headers that GET would give, with an empty body.
  HttpRequest head;
  head.Method = "HEAD";
  head.Target = "/admin/login";
  HttpResponse h = c.Do(head);
  EXPECT_EQ(h.Status, 200);
  EXPECT_EQ(h.Body, "");
  EXPECT_EQ(h.Header("Content-Type"), "text/html; charset=utf-8");

  // Each pair is a request target and the Location it must produce. The path is decoded, cleaned
  // and encoded again while the query is kept: in the second pair "." is dropped, "apps" is
  // cancelled by "..", and "?error=x" stays. In the fourth, %2e%2e counts as ".." because decoding
  // comes before cleaning.
  const std::pair<const char*, const char*> cleaned[] = {
      {"/admin//login", "/admin/login"},
      {"/admin/./apps/../login?error=x", "/admin/login?error=x"},
      {"/admin/static", "/admin/static/"},
      {"/admin/%2e%2e/admin/login", "/admin/login"},
      {"/admin//caf%C3%A9", "/admin/caf%C3%A9"},
      // CR/LF in the path cannot start a header of their own.
      {"/admin//x%0d%0aSet-Cookie:%20evil=1", "/admin/x%0D%0ASet-Cookie:%20evil=1"},
  };
  for (auto [target, want] : cleaned) {
    HttpResponse res = c.Get(target);
    EXPECT_EQ(res.Status, 301) << target;
    EXPECT_EQ(res.Header("Location"), want) << target;
    // If the decoded CR and LF of the last target reached the Location header as raw bytes, the
    // rest of the path would turn into a Set-Cookie header of its own. This check would then see
    // it.
    EXPECT_TRUE(res.HeaderValues("Set-Cookie").empty()) << target;
  }
  // Cleaning that would lead a browser to another host is refused.
  for (const char* target : {"//evil.example/admin/", "/admin/..//evil.example/",
                             "/\\evil.example/.", "/%5Cevil.example/.", "/admin/../%2fevil"}) {
    // Browsers read a Location that begins with two slashes as a host name, and they treat a
    // backslash like a slash. A redirect to a cleaned form of these paths could therefore leave
    // the site, so the answer must be a plain 404 with no Location at all.
    HttpResponse res = c.Get(target);
    EXPECT_EQ(res.Status, 404) << target;
    EXPECT_EQ(res.Header("Location"), "") << target;
  }
}

TEST_F(ConsoleTest, StaticFilesAreThePinnedLibrariesCachedForAYear) {
  Console& c = *console_;
  auto sums = pinnedSums();
  // The exact count matters because sums[name] below creates an empty entry for a name that is
  // missing. Pinning a further library means changing this number and adding the file to the list
  // below.
  ASSERT_EQ(sums.size(), 2u);
  const std::pair<const char*, const char*> files[] = {
      {"htmx.min.js", "text/javascript; charset=utf-8"},
      {"pico.min.css", "text/css; charset=utf-8"}};
  for (auto [name, type] : files) {
    HttpResponse res = c.Get(std::string("/admin/static/") + name);
    ASSERT_EQ(res.Status, 200) << name;
    EXPECT_EQ(res.Header("Content-Type"), type);
    // 31536000 seconds is 365 days. Browsers may keep using their copy for that long without
    // asking the server again.
    EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=31536000");
    EXPECT_EQ(sha384Hex(res.Body), sums[name]) << name;
  }
  HttpResponse htmx = c.Get("/admin/static/htmx.min.js");
  // The checksum ties the served bytes to the sums file, and these strings tie them to a release.
  // A library upgrade therefore has to change the sums file and the version expected here.
  EXPECT_THAT(htmx.Body, HasSubstr("version:\"2.0.4\""));
  HttpResponse pico = c.Get("/admin/static/pico.min.css");
  EXPECT_THAT(pico.Body, HasSubstr("Pico CSS"));
  EXPECT_THAT(pico.Body, HasSubstr("v2.1.1"));

  HttpResponse missing = c.Get("/admin/static/nope.js");
  EXPECT_EQ(missing.Status, 404);
  // A 404 with the year-long cache header could be kept by browsers and would hide a file added
  // later under that name.
  EXPECT_EQ(missing.Header("Cache-Control"), "");

  HttpResponse listing = c.Get("/admin/static/");
  EXPECT_EQ(listing.Status, 200);
  EXPECT_THAT(listing.Body, HasSubstr("<a href=\"htmx.min.js\">htmx.min.js</a>"));
  EXPECT_THAT(listing.Body, HasSubstr("<a href=\"pico.min.css\">pico.min.css</a>"));
  // The console's own script and style sheet beside them.
  for (auto [name, type] :
       {std::pair<const char*, const char*>{"console.js", "text/javascript; charset=utf-8"},
        {"console.css", "text/css; charset=utf-8"}}) {
    // These two files are not in the sums file, so only their type, caching and place in the
    // listing are checked. They can be edited without touching a checksum.
    HttpResponse res = c.Get(std::string("/admin/static/") + name);
    ASSERT_EQ(res.Status, 200) << name;
    EXPECT_EQ(res.Header("Content-Type"), type);
    EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=31536000");
    EXPECT_THAT(listing.Body, HasSubstr(absl::StrCat("<a href=\"", name, "\">")));
  }
}

// Every route with its guard: what a visitor without a session, and a signed-in user without
// a CSRF token, get.
TEST_F(ConsoleTest, EveryRouteIsGuardedByItsChain) {
  Console& c = *console_;
  // The guard column decides what the loop below expects. kAuth and kAuthCSRF must redirect a
  // visitor without a session to the login page, and kAuthCSRF must also refuse a signed-in
  // request without a token. kPublic and kPending are checked alike: the answer may be anything
  // but 403.
  struct Route {
    const char* method;
    const char* path;
    enum { kPublic, kPending, kAuth, kAuthCSRF } guard;
  };
  // This list is kept by hand, so a route added to the console is covered only once it has a row
  // here. The ids in the guarded paths need not exist: each checked answer comes from the guard,
  // before a handler looks anything up.
  const Route routes[] = {
      {"GET", "/admin/login", Route::kPublic},
      {"GET", "/admin/2fa/verify", Route::kPending},
      {"POST", "/admin/2fa/verify", Route::kPending},
      {"GET", "/admin/2fa/setup", Route::kAuth},
      {"POST", "/admin/2fa/setup", Route::kAuthCSRF},
      {"POST", "/admin/2fa/disable", Route::kAuthCSRF},
      {"GET", "/admin/security", Route::kAuth},
      {"GET", "/admin/users", Route::kAuth},
      {"POST", "/admin/users/reset-2fa", Route::kAuthCSRF},
      {"GET", "/admin/", Route::kAuth},
      {"GET", "/admin/apps", Route::kAuth},
      {"GET", "/admin/apps/new", Route::kAuth},
      {"POST", "/admin/apps/new", Route::kAuthCSRF},
      {"GET", "/admin/apps/shop", Route::kAuth},
      {"POST", "/admin/apps/shop/scan", Route::kAuthCSRF},
      {"POST", "/admin/logout", Route::kAuthCSRF},
      {"GET", "/admin/api/apps", Route::kAuth},
      {"GET", "/admin/api/services/health", Route::kAuth},
      {"GET", "/admin/api/cron/jobs", Route::kAuth},
      {"GET", "/admin/api/infra/status", Route::kAuth},
      {"GET", "/admin/infra", Route::kAuth},
      {"GET", "/admin/infra/servers/new", Route::kAuth},
      {"POST", "/admin/infra/servers/new", Route::kAuthCSRF},
      {"GET", "/admin/infra/servers/7", Route::kAuth},
      {"POST", "/admin/infra/servers/7/delete", Route::kAuthCSRF},
      {"POST", "/admin/infra/servers/7/test-ssh", Route::kAuthCSRF},
      {"POST", "/admin/infra/servers/7/sync-containers", Route::kAuthCSRF},
      {"POST", "/admin/infra/servers/7/sync-nginx", Route::kAuthCSRF},
      {"POST", "/admin/infra/servers/7/nginx-reload", Route::kAuthCSRF},
      {"POST", "/admin/infra/containers/3/action", Route::kAuthCSRF},
  };
  const std::string cookie = c.Login("alice", "alice-password-1", "127.0.0.20");
  ASSERT_FALSE(cookie.empty());
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    HttpRequest req;
    req.Method = route.method;
    req.Target = route.path;
    req.From = "127.0.0.21";
    if (req.Method == "POST")
      req.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    HttpResponse anon = c.Do(req);
    if (route.guard == Route::kAuth || route.guard == Route::kAuthCSRF) {
      // 303 makes the browser follow with a GET even after a POST, so a form sent without a
      // session ends on the login page and is not sent again there.
      EXPECT_EQ(anon.Status, 303);
      EXPECT_EQ(anon.Header("Location"), "/admin/login");
    } else {
      EXPECT_NE(anon.Status, 403);
    }
    if (route.guard == Route::kAuthCSRF) {
      req.Headers.push_back({"Cookie", cookie});
      // This is the same request with only the session cookie added. It must stop at the token
      // check, also because the logout row would otherwise end the session and the later rows
      // would get 303 instead of 403.
      HttpResponse noToken = c.Do(req);
      EXPECT_EQ(noToken.Status, 403);
      EXPECT_EQ(noToken.Body, "Invalid CSRF token\n");
    }
  }
}

// A refusal that a browser navigates to is a page of the console with the refusal's text, a
// French explanation and a way back; htmx requests and other clients get the plain text.
TEST_F(ConsoleTest, BrowserNavigationsGetErrorPagesOthersThePlainText) {
  Console& c = *console_;
  const std::string bob = c.Login("bob", "bob-password-1", "127.0.0.23");
  const std::string alice = c.Login("alice", "alice-password-1", "127.0.0.23");
  ASSERT_FALSE(bob.empty());
  ASSERT_FALSE(alice.empty());
  const std::string browser = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  // One refusal and what its page must show. An empty cookie means a visitor without a session.
  // That decides the way back, which is the login page for the visitor and the dashboard for a
  // signed-in user.
  struct Refusal {
    const char* method;
    const char* path;
    std::string cookie;
    int status;
    const char* text;
    const char* explanation;  // part of the page's explanation
    const char* back;         // the way back
  };
  const Refusal refusals[] = {
      {"GET", "/admin/nope", "", 404, "404 page not found", "existe pas", "/admin/login"},
      {"GET", "/admin/users", bob, 403, "Forbidden", "pas accès", "/admin/"},
      {"GET", "/admin/apps/blog", bob, 403, "Forbidden", "pas accès", "/admin/"},
      {"GET", "/admin/infra/servers/99", alice, 404, "Server not found", "existe pas", "/admin/"},
      {"POST", "/admin/infra/servers/7/delete", alice, 403, "Invalid CSRF token",
       "formulaire a expiré", "/admin/"},
  };
  // One kind of client, told apart only by its headers. page says whether it should get the HTML
  // page or the plain text line.
  struct Client {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool page;
  };
  // The htmx row sends the same Accept as the browser row, so HX-Request alone must switch it to
  // plain text. Accepting any type does not count as asking for a page. In the last row JSON has
  // the default weight 1 and HTML only 0.5, so JSON is preferred and plain text is sent.
  const Client clients[] = {
      {"a browser navigation", {{"Accept", browser}}, true},
      {"text/html alone", {{"Accept", "text/html"}}, true},
      {"htmx", {{"Accept", browser}, {"HX-Request", "true"}}, false},
      {"no Accept", {}, false},
      {"any type", {{"Accept", "*/*"}}, false},
      {"JSON first", {{"Accept", "application/json, text/html;q=0.5"}}, false},
  };
  for (const Refusal& k : refusals) {
    for (const Client& client : clients) {
      SCOPED_TRACE(std::string(k.method) + " " + k.path + " from " + client.what);
      HttpRequest req;
      req.Method = k.method;
      req.Target = k.path;
      req.From = "127.0.0.24";
      req.Headers = client.headers;
      if (!k.cookie.empty()) req.Headers.push_back({"Cookie", k.cookie});
      if (req.Method == "POST") {
        req.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      }
      HttpResponse res = c.Do(req);
      // The status is the same for every client, and only the body and its type depend on who
      // asks. Five refusals by six clients make 30 requests.
      EXPECT_EQ(res.Status, k.status);
      if (!client.page) {
        EXPECT_EQ(res.Body, std::string(k.text) + "\n");
        EXPECT_THAT(res.Header("Content-Type"), StartsWith("text/plain"));
        continue;
      }
      EXPECT_THAT(res.Header("Content-Type"), StartsWith("text/html"));
      EXPECT_THAT(res.Body, HasSubstr("<strong>" + std::string(k.text) + "</strong>"));
      EXPECT_THAT(res.Body, HasSubstr(k.explanation));
      EXPECT_THAT(res.Body, HasSubstr(std::string("href=\"") + k.back + "\""));
      EXPECT_THAT(res.Body, HasSubstr("<title>Erreur - TREVIK Admin</title>"));
      // Signed in, the page keeps the layout's navigation and sign-out form.
      if (!k.cookie.empty()) {
        EXPECT_THAT(res.Body, HasSubstr("action=\"/admin/logout\""));
      }
    }
  }
}

TEST_F(ConsoleTest, CSRFTokenComesFromTheHeaderThenTheBodyThenTheQuery) {
  Console& c = *console_;
  const std::string cookie = c.Login("alice", "alice-password-1", "127.0.0.22");
  ASSERT_FALSE(cookie.empty());
  const std::string token = c.CSRFToken(cookie);
  ASSERT_EQ(token.size(), 64u);
  // The wrong token has the full 64 characters, so a refusal has to come from its content and not
  // from its length. The 63-character prefix in the last case covers the length.
  const std::string wrong(64, '0');
  // Past the middleware, the handler answers for a server that does not exist.
  const std::string target = "/admin/infra/servers/7/delete";
  // An empty header, field or query means that it is not sent at all, not that it is sent empty.
  // In the fourth case the valid token in the query must not rescue the request, because a wrong
  // value in the body is used first.
  struct Case {
    std::string header, field, query;
    bool passes;
  } cases[] = {
      {token, wrong, "", true},   // a correct header wins over a wrong field
      {"", token, "", true},      // the body field
      {"", "", token, true},      // the query string
      {"", wrong, token, false},  // the body's value is taken before the query's
      {wrong, token, "", false},  // a non-empty header is the token presented
      {"", "", "", false},       {"", token.substr(0, 63), "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.header + "|" + k.field + "|" + k.query);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!k.header.empty()) headers.push_back({"X-CSRF-Token", k.header});
    std::string t = k.query.empty() ? target : target + "?csrf_token=" + k.query;
    HttpResponse res = c.PostForm(t, k.field.empty() ? "" : "csrf_token=" + k.field, cookie,
                                  "127.0.0.22", headers);
    // The handler's own 404 is the sign of success here. It can only be reached once the token was
    // accepted, and since the server does not exist, nothing is deleted and the same target serves
    // every case.
    if (k.passes) {
      EXPECT_EQ(res.Status, 404);
      EXPECT_EQ(res.Body, "Server not found\n");
    } else {
      EXPECT_EQ(res.Status, 403);
      EXPECT_EQ(res.Body, "Invalid CSRF token\n");
    }
  }
  EXPECT_TRUE(c.process().WaitForOutput("[admin] CSRF validation failed for alice",
                                        std::chrono::seconds(60)));
}

TEST_F(ConsoleTest, SignInAndOutWithTheSessionCookie) {
  Console& c = *console_;
  const std::string from = "127.0.0.30";
  HttpResponse page = c.Get("/admin/login?error=Identifiants+incorrects", "", from);
  EXPECT_EQ(page.Status, 200);
  EXPECT_THAT(page.Body, HasSubstr("<title>Connexion - TREVIK Admin</title>"));
  EXPECT_THAT(page.Body, HasSubstr("Identifiants incorrects"));
  EXPECT_THAT(page.Body, HasSubstr("Se connecter"));
  EXPECT_THAT(page.Body, HasSubstr("vdev"));

  // A wrong password, an unknown name and a name in the wrong case must get the same answer, so
  // the page does not tell which names exist. The last pair also shows that names are compared
  // with regard to case.
  for (auto [user, pass] : {std::pair{"alice", "wrong"},
                            {"nobody", "alice-password-1"},
                            {"Alice", "alice-password-1"}}) {
    HttpResponse res =
        c.PostForm("/admin/login", absl::StrCat("username=", user, "&password=", pass), "", from);
    EXPECT_EQ(res.Status, 303) << user;
    EXPECT_EQ(res.Header("Location"), "/admin/login?error=Identifiants+incorrects") << user;
    EXPECT_EQ(res.Header("Set-Cookie"), "") << user;
  }

  HttpResponse ok =
      c.PostForm("/admin/login", "username=alice&password=alice-password-1", "", "127.0.0.31");
  ASSERT_EQ(ok.Status, 303);
  EXPECT_EQ(ok.Header("Location"), "/admin/");
  const std::string setCookie = ok.Header("Set-Cookie");
  EXPECT_THAT(setCookie, StartsWith("trevik_admin_sid="));
  // Max-Age=3600 keeps the cookie for an hour, and Path=/admin limits it to the console. Secure
  // does not hinder the test over plain HTTP, because the test sends the cookie back itself
  // instead of leaving that to a browser.
  EXPECT_THAT(setCookie,
              HasSubstr("; Path=/admin; Max-Age=3600; HttpOnly; Secure; SameSite=Strict"));
  const std::string cookie = CookiePair(ok);
  // The 108 characters are a 64-character session id, a dot and a signature of 43 characters: 64 +
  // 1 + 43. The test of forged cookies cuts the value at these positions, so a change of the
  // format has to be made there as well.
  EXPECT_EQ(cookie.size(), std::string("trevik_admin_sid=").size() + 108);

  // Signed in, the login page sends to the dashboard, and the dashboard shows the user.
  HttpResponse again = c.Get("/admin/login", cookie);
  EXPECT_EQ(again.Status, 303);
  EXPECT_EQ(again.Header("Location"), "/admin/");
  HttpResponse dash = c.Get("/admin/", cookie);
  EXPECT_EQ(dash.Status, 200);
  EXPECT_THAT(dash.Body, HasSubstr("alice - Logout"));

  // The token belongs to the session, so it has to be fetched while the session is still alive,
  // before the logout.
  const std::string token = c.CSRFToken(cookie);
  HttpResponse out = c.PostForm("/admin/logout", "csrf_token=" + token, cookie);
  EXPECT_EQ(out.Status, 303);
  EXPECT_EQ(out.Header("Location"), "/admin/login");
  EXPECT_THAT(
      out.Header("Set-Cookie"),
      StartsWith("trevik_admin_sid=; Path=/admin; Max-Age=0; HttpOnly; Secure; SameSite=Strict"));
  // The old cookie is sent again on purpose. Clearing it in the browser is not enough: the session
  // must also be gone on the server, so a kept copy no longer works.
  HttpResponse after = c.Get("/admin/", cookie);
  EXPECT_EQ(after.Status, 303);
  EXPECT_EQ(after.Header("Location"), "/admin/login");
  EXPECT_TRUE(c.process().WaitForOutput("[admin] auth failed: session not found or expired",
                                        std::chrono::seconds(60)));
}

TEST_F(ConsoleTest, ForgedAndDamagedCookiesSendToTheLoginPage) {
  Console& c = *console_;
  const std::string cookie = c.Login("alice", "alice-password-1", "127.0.0.32");
  ASSERT_FALSE(cookie.empty());
  const std::string value = cookie.substr(cookie.find('=') + 1);
  const std::string id = value.substr(0, 64);
  std::string flipped = value;
  // Choosing 'B' when the last character is 'A', and 'A' otherwise, makes sure that the changed
  // value differs from the real one whatever the signature ends in.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // Each pair is a Cookie header and the reason that must appear in the console's log. The browser
  // gets the same redirect for every reason, so only the log tells them apart. A null reason marks
  // the header that is too large to reach the session check. The id of 64 'a' characters carries a
  // real signature taken from another id, which shows that the signature covers the id.
  const std::pair<std::string, const char*> cases[] = {
      {"trevik_admin_sid=" + id, "invalid cookie format"},
      {"trevik_admin_sid=" + value.substr(0, value.size() - 1), "invalid cookie signature"},
      {"trevik_admin_sid=" + flipped, "invalid cookie signature"},
      {"trevik_admin_sid=" + value + ".x", "invalid cookie signature"},
      // A well-formed cookie for an id the store never issued.
      {"trevik_admin_sid=" + std::string(64, 'a') + "." + value.substr(65),
       "invalid cookie signature"},
      {"other=" + value, "no session cookie"},
      {"trevik_admin_sid=" + std::string(20000, 'x'), nullptr},
  };
  for (const auto& [bad, why] : cases) {
    HttpResponse res = c.Get("/admin/", bad);
    if (why == nullptr) {
      // Larger than any header the server reads: refused before any handler.
      EXPECT_GE(res.Status, 400) << bad.substr(0, 40);
      continue;
    }
    EXPECT_EQ(res.Status, 303) << why;
    EXPECT_EQ(res.Header("Location"), "/admin/login") << why;
    EXPECT_TRUE(c.process().WaitForOutput(std::string("[admin] auth failed: ") + why,
                                          std::chrono::seconds(60)))
        << why;
  }
  // Two Cookie headers: the first cookie of that name is the one read.
  HttpRequest req;
  req.Target = "/admin/";
  // The damaged cookie comes first and the valid one second. A 303 shows that the console does not
  // go on to try the second cookie after the first has failed.
  req.Headers = {{"Cookie", "trevik_admin_sid=" + flipped}, {"Cookie", cookie}};
  EXPECT_EQ(c.Do(req).Status, 303);
}

TEST_F(ConsoleTest, HostileBodiesPathsAndHeaders) {
  Console& c = *console_;
  const std::string from = "127.0.0.40";
  // A body beyond the console's bound, and a form beyond the form bound.
  HttpRequest big;
  big.Method = "POST";
  big.Target = "/admin/login";
  big.From = from;
  // This body is 71680 bytes and is given no form content type, so it meets the bound for any
  // body. The form below is only 9009 bytes, far less than that, and so meets the tighter bound
  // for forms.
  big.Body = std::string(70 * 1024, 'a');
  EXPECT_EQ(c.Do(big).Status, 413);
  HttpResponse bigForm = c.PostForm("/admin/login", "username=" + std::string(9000, 'a'), "", from);
  EXPECT_EQ(bigForm.Status, 413);
  // A malformed form is a redirect with a message, not an error page.
  HttpResponse bad = c.PostForm("/admin/login", "username=%zz&password=x", "", "127.0.0.41");
  EXPECT_EQ(bad.Status, 303);
  EXPECT_EQ(bad.Header("Location"), "/admin/login?error=Formulaire+invalide");
  // Very long paths (beyond the request-line bound, and just within it), many headers.
  EXPECT_GE(c.Get("/admin/" + std::string(9000, 'a')).Status, 400);
  EXPECT_EQ(c.Get("/admin/" + std::string(8000, 'a')).Status, 404);
  // This path fits the route of a single app, so it gets as far as the session guard and is
  // redirected. The equally long path above matches no route and gets 404.
  EXPECT_EQ(c.Get("/admin/apps/" + std::string(8000, 'A')).Status, 303);
  HttpRequest many;
  many.Target = "/admin/login";
  for (int i = 0; i < 200; i++) many.Headers.push_back({absl::StrCat("X-H", i), "v"});
  EXPECT_EQ(c.Do(many).Status, 200);
  // A query string full of escapes and non-ASCII bytes is echoed escaped, never raw.
  HttpResponse page = c.Get("/admin/login?error=%3Cscript%3Ealert(1)%3C/script%3E%C3%A9");
  EXPECT_EQ(page.Status, 200);
  EXPECT_THAT(page.Body, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(page.Body, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;é"));
}

TEST_F(ConsoleTest, SlowAndSilentClientsDoNotHoldTheConsole) {
  Console& c = *console_;
  std::vector<int> fds;
  // Clients that send half a request and go silent, and clients that ask for a large file
  // many times over and never read the answers.
  for (int i = 0; i < 12; i++) {
    int fd = ConnectFrom("127.0.0.50", c.port());
    ASSERT_GE(fd, 0);
    // The 44 bytes are the whole string, which ends inside a header, so the server keeps waiting
    // for the rest. MSG_NOSIGNAL makes a send to a closed connection return an error instead of
    // raising SIGPIPE, which would end the test process.
    send(fd, "GET /admin/login HTTP/1.1\r\nHost: x\r\nX-Slow: ", 44, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // Each of these four connections asks for the style sheet 50 times and reads nothing. Once the
  // socket buffers are full, the server cannot write any further on them.
  for (int i = 0; i < 4; i++) {
    int fd = ConnectFrom("127.0.0.51", c.port());
    ASSERT_GE(fd, 0);
    std::string req;
    for (int k = 0; k < 50; k++)
      req += "GET /admin/static/pico.min.css HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // The ordinary requests have to be answered while all 16 stuck connections are still open, so
  // the sockets may be closed only after this loop.
  for (int i = 0; i < 5; i++) {
    HttpResponse res = c.Get("/admin/login", "", "127.0.0.52");
    EXPECT_EQ(res.Status, 200);
  }
  for (int fd : fds) close(fd);
}

// Fresh consoles: each of these tests needs its own limiter state or settings.

TEST(ConsoleLogin, TheSixthAttemptIsRefusedAndAuditedWithoutAName) {
  // Objects are destroyed in reverse order, so the console stops before the log service it talks
  // to, and the directory that holds the socket goes last. Keep this order of declaration.
  TempDir sockets;
  StandIn logs(sockets / "logs.sock");
  ConsoleOptions opts;
  opts.LogsSocket = logs.socketPath();
  Console c(opts);
  const std::string a = "127.0.0.60";
  for (int i = 0; i < 5; i++) {
    // The fifth attempt uses the right password. It is allowed, but it counts like the four wrong
    // ones and does not reset the count, so the next attempt is over the limit of five.
    const char* pass = i == 4 ? "alice-password-1" : "wrong";
    HttpResponse res =
        c.PostForm("/admin/login", absl::StrCat("username=alice&password=", pass), "", a);
    EXPECT_THAT(res.Header("Location"), Not(HasSubstr("Trop"))) << i;
  }
  // Right password, sixth attempt: refused, not signed in.
  HttpResponse sixth =
      c.PostForm("/admin/login", "username=alice&password=alice-password-1", "", a);
  EXPECT_EQ(sixth.Header("Location"), "/admin/login?error=Trop+de+tentatives");
  EXPECT_EQ(sixth.Header("Set-Cookie"), "");
  // The page it leads to says how long to wait: until the first of the five leaves the
  // 60-second window (whole seconds, rounded up); an address with no attempts may try now.
  HttpResponse told = c.Get("/admin/login?error=Trop+de+tentatives", "", a);
  // The match keeps iterators into told.Body, so that response has to stay alive as long as wait
  // is read. The optional "s" in the pattern allows for the singular when one second is left.
  std::smatch wait;
  ASSERT_TRUE(std::regex_search(told.Body, wait, std::regex("Réessayez dans (\\d+) secondes?\\.")))
      << told.Body;
  EXPECT_GE(std::stoi(wait[1]), 1);
  EXPECT_LE(std::stoi(wait[1]), 60);
  EXPECT_THAT(c.Get("/admin/login?error=Trop+de+tentatives", "", "127.0.0.62").Body,
              HasSubstr("Vous pouvez réessayer maintenant."));
  // The address is still over its limit here, but the waiting time belongs only to the message
  // about too many attempts, not to other errors.
  EXPECT_THAT(c.Get("/admin/login?error=Identifiants+incorrects", "", a).Body,
              Not(HasSubstr("Réessayez")));
  // Another address still gets through.
  EXPECT_FALSE(c.Login("alice", "alice-password-1", "127.0.0.61").empty());

  // Seven sign-ins give seven events: four wrong passwords, one success, one refusal by the
  // limiter and one success from the other address.
  auto events = logs.WaitFor("log_event", 7, std::chrono::seconds(60));
  std::vector<std::string> seen;
  for (const auto& req : events) {
    const auto& data = req.Params["data"];
    // Each event becomes one string of type, name, reason and address. A success has no reason and
    // shows "-". The refused attempt has an empty name, hence the two colons in a row in the
    // expected value. The wrong-password line occurs four times but is listed once, so the check
    // asks for a superset.
    seen.push_back(absl::StrCat(req.Params["event_type"].get<std::string>(), ":",
                                data["username"].get<std::string>(), ":", data.value("reason", "-"),
                                ":", data["ip"].get<std::string>()));
  }
  EXPECT_THAT(seen, ::testing::IsSupersetOf({
                        "audit_login_failed:alice:wrong_password:127.0.0.60",
                        "audit_login_success:alice:-:127.0.0.60",
                        "audit_login_failed::rate_limited:127.0.0.60",
                        "audit_login_success:alice:-:127.0.0.61",
                    }));
}

TEST(ConsoleLogin, UnknownNamesAreAuditedAndAttemptsLeaveTheWindow) {
  TempDir sockets;
  StandIn logs(sockets / "logs.sock");
  ConsoleOptions opts;
  opts.LogsSocket = logs.socketPath();
  opts.LoginMax = 2;
  opts.LoginWindow = 1;
  Console c(opts);
  const std::string a = "127.0.0.62";
  c.PostForm("/admin/login", "username=ghost&password=x", "", a);
  c.PostForm("/admin/login", "username=ghost&password=x", "", a);
  EXPECT_EQ(c.PostForm("/admin/login", "username=ghost&password=x", "", a).Header("Location"),
            "/admin/login?error=Trop+de+tentatives");
  // Once the attempts are older than the window, the address may try again.
  std::string cookie;
  // The loop tries every 200 ms until a sign-in succeeds, with 60 seconds as the upper bound. It
  // can only end if refused attempts are not counted: otherwise about five tries a second would
  // keep a one-second window with room for two always full.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       cookie.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cookie = c.Login("alice", "alice-password-1", a);
  }
  EXPECT_FALSE(cookie.empty());
  // The first two attempts are logged as an unknown user with the name that was typed. The third
  // is stopped by the limiter, so the search below looks for an event with the reason
  // user_not_found and the name ghost.
  auto events = logs.WaitFor("log_event", 3, std::chrono::seconds(60));
  bool unknown = false;
  for (const auto& req : events) {
    const auto& data = req.Params["data"];
    if (data.value("reason", "") == "user_not_found" && data["username"] == "ghost") unknown = true;
  }
  EXPECT_TRUE(unknown);
}

TEST(ConsoleClientAddress, ForwardedForCountsOnlyThroughTrustedProxies) {
  TempDir sockets;
  StandIn logs(sockets / "logs.sock");
  ConsoleOptions opts;
  opts.LogsSocket = logs.socketPath();
  opts.TrustedProxies = "127.0.0.1, 10.0.0.0/8";
  // With one attempt per address, the Location of each answer reveals which address was counted:
  // the dashboard for one not seen before, the message about too many attempts for one already
  // used.
  opts.LoginMax = 1;
  Console c(opts);
  auto login = [&](const std::string& from, std::vector<std::pair<std::string, std::string>> h) {
    return c.PostForm("/admin/login", "username=alice&password=alice-password-1", "", from, h);
  };
  // Through the trusted proxy, the client named in X-Forwarded-For is counted...
  EXPECT_EQ(login("127.0.0.1", {{"X-Forwarded-For", "1.2.3.4, 10.0.0.1"}}).Header("Location"),
            "/admin/");
  EXPECT_EQ(login("127.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}).Header("Location"),
            "/admin/login?error=Trop+de+tentatives");
  // ...a forged entry on the left does not let it pass as someone else...
  EXPECT_EQ(login("127.0.0.1", {{"X-Forwarded-For", "9.9.9.9, 1.2.3.4"}}).Header("Location"),
            "/admin/login?error=Trop+de+tentatives");
  // ...X-Real-IP serves when there is no X-Forwarded-For...
  EXPECT_EQ(login("127.0.0.1", {{"X-Real-IP", "5.6.7.8"}}).Header("Location"), "/admin/");
  // ...and a direct client is known by its own address whatever it sends.
  EXPECT_EQ(login("127.0.0.70", {{"X-Forwarded-For", "7.7.7.7"}}).Header("Location"), "/admin/");
  // Both direct clients claim to be 7.7.7.7. If that header were believed, the second would be
  // refused. The third request below comes from an address already used, and a new claimed address
  // does not help it.
  EXPECT_EQ(login("127.0.0.71", {{"X-Forwarded-For", "7.7.7.7"}}).Header("Location"), "/admin/");
  EXPECT_EQ(login("127.0.0.70", {{"X-Forwarded-For", "8.8.8.8"}}).Header("Location"),
            "/admin/login?error=Trop+de+tentatives");

  auto events = logs.WaitFor("log_event", 7, std::chrono::seconds(60));
  std::set<std::string> ips;
  for (const auto& req : events) ips.insert(req.Params["data"]["ip"].get<std::string>());
  EXPECT_EQ(ips, (std::set<std::string>{"1.2.3.4", "5.6.7.8", "127.0.0.70", "127.0.0.71"}));
}

// Every answer carries the browser-side defences; HSTS only when a proxy we trust says the
// browser came over TLS (the console speaks plain HTTP, so nobody else can know).
TEST(ConsoleClientAddress, BrowserDefencesOnEveryAnswerAndHSTSOnlyBehindATrustedTLSProxy) {
  TempDir sockets;
  StandIn logs(sockets / "logs.sock");
  ConsoleOptions opts;
  opts.LogsSocket = logs.socketPath();
  opts.TrustedProxies = "127.0.0.1";
  Console c(opts);
  auto get = [&](const std::string& target, const std::string& from,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.Target = target;
    req.From = from;
    req.Headers = std::move(headers);
    return c.Do(req);
  };
  // The targets stand for different kinds of answer: a page, a static file, a 404 and, without a
  // session, the redirects of a page and of an API route. The headers must not depend on which
  // part of the console answers.
  for (const char* target : {"/admin/login", "/admin/static/console.js", "/admin/nowhere",
                             "/admin/", "/admin/api/apps"}) {
    HttpResponse res = get(target, "127.0.0.1");
    const std::string csp = res.Header("Content-Security-Policy");
    for (const char* want : {"default-src 'self'", "script-src 'self'", "style-src 'self'",
                             "img-src 'self' data:", "connect-src 'self'", "form-action 'self'",
                             "frame-ancestors 'none'", "base-uri 'none'", "object-src 'none'"}) {
      EXPECT_THAT(csp, HasSubstr(want)) << target;
    }
    // This rules out 'unsafe-inline' and 'unsafe-eval' in every directive, which would weaken the
    // policy even with all the sources above in place.
    EXPECT_THAT(csp, Not(HasSubstr("unsafe"))) << target;
    EXPECT_EQ(res.Header("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(res.Header("Referrer-Policy"), "same-origin") << target;
    // The request comes from the trusted proxy but says nothing about the browser's protocol, so
    // HSTS must stay off.
    EXPECT_EQ(res.Header("Strict-Transport-Security"), "") << target;
  }
  const std::vector<std::pair<std::string, std::string>> tls = {{"X-Forwarded-Proto", "https"}};
  EXPECT_EQ(get("/admin/login", "127.0.0.1", tls).Header("Strict-Transport-Security"),
            "max-age=31536000");
  // The value may be a list. Its first entry counts and case is ignored, so "HTTPS, http" means
  // the browser itself used TLS.
  EXPECT_EQ(get("/admin/login", "127.0.0.1", {{"X-Forwarded-Proto", "HTTPS, http"}})
                .Header("Strict-Transport-Security"),
            "max-age=31536000");
  EXPECT_EQ(get("/admin/login", "127.0.0.1", {{"X-Forwarded-Proto", "http"}})
                .Header("Strict-Transport-Security"),
            "");
  // A client that is no proxy of ours cannot ask for it.
  EXPECT_EQ(get("/admin/login", "127.0.0.70", tls).Header("Strict-Transport-Security"), "");
  // No page holds inline script or style for the policy to refuse.
  HttpResponse login = get("/admin/login", "127.0.0.1");
  EXPECT_THAT(login.Body,
              AllOf(Not(HasSubstr("<style")), Not(HasSubstr("<script>")), Not(HasSubstr(" style=")),
                    Not(HasSubstr(" onsubmit=")), HasSubstr("/admin/static/console.css")));
}

TEST(ConsoleSessions, PendingExpiredAndVanishedSessionsAreRedirected) {
  ConsoleOptions opts;
  // Sessions last one second in this console, for the pending ones as well, as the Max-Age=1
  // checked below shows.
  opts.MaxAge = 1;
  opts.TwoFAEnabled = true;
  opts.Users.push_back(
      {"carol", "carol-password-1", "super_admin", {}, {}, true, "JBFHX9CSUMMI2IFV"});
  // The two users take different paths. carol already has a second factor and must enter a code,
  // while dave has none but holds a role that requires one.
  opts.RequiredRoles = {"auditor"};
  opts.Users.push_back({"dave", "dave-password-1", "auditor", {}, {}, false, ""});
  Console c(opts);
  // Second factor set up: a pending session, which protected pages send to the code page.
  HttpResponse pending = c.PostForm("/admin/login", "username=carol&password=carol-password-1");
  EXPECT_EQ(pending.Header("Location"), "/admin/2fa/verify");
  EXPECT_THAT(pending.Header("Set-Cookie"), HasSubstr("Max-Age=1;"));
  HttpResponse dash = c.Get("/admin/", CookiePair(pending));
  EXPECT_EQ(dash.Header("Location"), "/admin/2fa/verify");
  // Required by the role but not set up: signed in fully and sent to set it up first.
  HttpResponse invited =
      c.PostForm("/admin/login", "username=dave&password=dave-password-1", "", "127.0.0.80");
  EXPECT_EQ(invited.Header("Location"), "/admin/2fa/setup?required=true");
  EXPECT_EQ(c.Get("/admin/", CookiePair(invited)).Header("Location"),
            "/admin/2fa/setup?required=true");
  // A full session of max_age 1 s expires once a second has passed without use.
  const std::string cookie = c.Login("alice", "alice-password-1", "127.0.0.81");
  ASSERT_FALSE(cookie.empty());
  // (Polling the login page, which does not refresh the session.)
  bool expired = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !expired && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // While the session lives, the login page redirects to the dashboard with 303. Once it has
    // expired, the page shows its form with 200, and that change ends the loop.
    expired = c.Get("/admin/login", cookie).Status == 200;
  }
  EXPECT_TRUE(expired);
  HttpResponse after = c.Get("/admin/", cookie);
  EXPECT_EQ(after.Status, 303);
  EXPECT_EQ(after.Header("Location"), "/admin/login");
}

TEST(ConsoleProcess, SIGTERMUnderLoadEndsWithStatusZero) {
  Console c;
  const std::string cookie = c.Login("alice", "alice-password-1", "127.0.0.90");
  ASSERT_FALSE(cookie.empty());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 6; t++) {
    load.emplace_back([&, t] {
      while (!stop) {
        HttpRequest req;
        req.Target = t % 2 ? "/admin/static/pico.min.css" : "/admin/";
        req.From = absl::StrCat("127.0.0.", 91 + t);
        req.Headers.push_back({"Cookie", cookie});
        // Requests fail once the console is going down, and these are simply not counted. The
        // five-second timeout keeps a thread from hanging on a dead connection, so the joins below
        // can finish.
        if (HttpDo(c.port(), req, std::chrono::seconds(5)).ok()) answered++;
      }
    });
  }
  // Waiting for 30 answers makes sure that the signal arrives when traffic is really flowing. This
  // is an EXPECT and not an ASSERT, because leaving the function with threads not yet joined would
  // end the whole test program.
  EXPECT_TRUE(WaitUntil([&] { return answered >= 30; }));
  int status = c.process().Stop(SIGTERM);
  // The flag is set only after the console has stopped, so the load lasts through the whole
  // shutdown. The threads use stop, answered and cookie by reference and must be joined before
  // those go out of scope.
  stop = true;
  for (auto& th : load) th.join();
  EXPECT_EQ(status, 0) << c.process().Output();
  EXPECT_THAT(c.process().Output(), HasSubstr("[admin] shutting down..."));
}

TEST(ConsoleProcess, StartUpFailuresAreFatalWithTheirMessages) {
  TempDir dir;
  WriteFile(dir / "secrets/.keep", "");
  WriteFile(dir / "config/apps/broken/app.yaml", "app: [unclosed\n");
  // Flags and values alternate, and the third run below replaces the value at index 5, the path of
  // the infra database. Adding or moving flags ahead of it means changing that index.
  const std::vector<std::string> base = {"-port",        "0",
                                         "-config",      dir / "config",
                                         "-infra-db",    dir / "infra.db",
                                         "-db-socket",   "",
                                         "-logs-socket", "",
                                         "-cron-socket", ""};
  auto run = [&](std::vector<std::string> args) {
    Process p(TREVIK_ADMIN_BIN, args);
    int status = p.Wait(std::chrono::seconds(30));
    return std::pair{status, p.Output()};
  };
  // The three runs follow the order of start-up: admin users, then app files, then the infra
  // database. Each run repairs what stopped the one before it, so the next step is reached. In
  // this first run the secrets directory holds no admin_users.yaml.
  auto args = base;
  args.insert(args.end(), {"-secrets", dir / "secrets"});
  auto [s1, out1] = run(args);
  EXPECT_EQ(s1, 1);
  EXPECT_THAT(out1, HasSubstr("load admin config: read admin config: "));

  WriteFile(dir / "secrets/secret", "s3cret\n", 0600);
  // The user entry only has to load, since nobody signs in here, and a password hash of "x" is
  // enough for that. The run then goes on to the broken app file, whose list is never closed.
  WriteFile(dir / "secrets/admin_users.yaml",
            "session:\n  secret_file: " + (dir / "secrets/secret") +
                "\nusers:\n  - username: a\n    password_hash: x\n    role: super_admin\n    "
                "email: a@x\n",
            0600);
  auto [s2, out2] = run(args);
  EXPECT_EQ(s2, 1);
  EXPECT_THAT(out2, HasSubstr("[admin] loaded 1 admin users"));
  EXPECT_THAT(out2, HasSubstr("load config: load broken: "));

  std::filesystem::remove_all(dir / "config/apps/broken");
  auto noInfra = args;
  // A path that runs through a regular file cannot be created or opened whatever rights the
  // process has, so this also fails when the tests run as root.
  noInfra[5] = dir / "secrets/secret/infra.db";  // below a plain file
  auto [s3, out3] = run(noInfra);
  EXPECT_EQ(s3, 1);
  EXPECT_THAT(out3, HasSubstr("[admin] loaded apps: []"));
  EXPECT_THAT(out3, HasSubstr("open infra db: "));
}

}  // namespace
}  // namespace trevik::testing
