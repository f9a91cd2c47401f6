// User administration in the real console: a user created with a one-time password that must
// be changed before anything else, changes of role and apps seen by the user's open session at
// once, a removed user's session ended, the rules that keep an administrator in place, a new
// one-time password, a second factor required per user, and hand edits read on SIGHUP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "internal/auth/password.h"
#include "tests/admin_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Returns the text between the tag whose last attribute is this id and the next "<", exactly as
// the page holds it, with no HTML entities decoded. A page without it gives an empty string, so
// callers assert that the result is not empty before they use it: every text contains the empty
// string, and a check that a file does not hold it would fail for the wrong reason.
std::string oneTimePassword(const HttpResponse& page) {
  std::smatch m;
  if (std::regex_search(page.Body, m, std::regex(R"re(id="one-time-password">([^<]+)<)re"))) {
    return m[1];
  }
  return "";
}

std::string csrfOf(const HttpResponse& page) { return InputValue(page.Body, "csrf_token"); }

class AdminUsersTest : public ::testing::Test {
 protected:
  // A constructor parameter rather than a setter, because the console is started in the
  // constructor body and its options have to be complete by then.
  explicit AdminUsersTest(bool twoFA = false) {
    ConsoleOptions o;
    o.Apps = {{"shop", "app: shop\n"}, {"blog", "app: blog\n"}};
    // logs_ is a member, so it is already built when the body runs and its socket path can be
    // handed to the console.
    o.LogsSocket = logs_.socketPath();
    o.TwoFAEnabled = twoFA;
    console_ = std::make_unique<Console>(o);
    alice_ = console_->Login("alice", "alice-password-1");
    aliceCSRF_ = console_->CSRFToken(alice_);
  }
  // Sends a form as alice. The body must already be form-encoded, since it is only joined to the
  // token: "role=x" becomes "csrf_token=T&role=x", and an empty body becomes "csrf_token=T" with
  // no trailing "&".
  HttpResponse post(const std::string& target, const std::string& body) {
    return console_->PostForm(target, "csrf_token=" + aliceCSRF_ + (body.empty() ? "" : "&") + body,
                              alice_);
  }
  std::string usersFile() const { return console_->dir() / "secrets/admin_users.yaml"; }
  // Whether alice's `action` on `target` reached the logs service; the audit is sent in the
  // background, so it is waited for (a generous bound).
  bool audited(const std::string& action, const std::string& target) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Looks before it checks the time, so there is at least one pass. Each pass goes through all
    // that was received, so an event that came in before this call counts too.
    do {
      for (const auto& e : logs_.Received()) {
        const auto& d = e.Params["data"];
        // For these actions the app_id field carries the name of the user acted on, such as
        // "carol", not the id of an app.
        if (d.value("action", "") == action && d.value("app_id", "") == target &&
            d.value("username", "") == "alice") {
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // The order of these members matters: logs_ takes its path from dir_, so dir_ comes first.
  // Destruction runs the other way, so the console goes before the logs service it reports to, and
  // the directory goes last.
  TempDir dir_;
  StandIn logs_{dir_ / "logs.sock"};
  std::unique_ptr<Console> console_;
  // The session cookie that Login returned, and the token read for that session. The two are sent
  // together by post().
  std::string alice_, aliceCSRF_;
};

TEST_F(AdminUsersTest, NewUserMustChooseAPasswordFirst) {
  HttpResponse created = post("/admin/users/create",
                              "username=carol&email=carol%40example.com&role=app_admin&apps=shop");
  ASSERT_EQ(created.Status, 200) << created.Body;
  EXPECT_EQ(created.Header("Cache-Control"), "no-store");
  const std::string once = oneTimePassword(created);
  ASSERT_FALSE(once.empty()) << created.Body;
  // The flag is written to the file at creation, and it is the same text whose absence is checked
  // after the change.
  EXPECT_THAT(ReadFile(usersFile()), HasSubstr("must_change_password: true"));
  EXPECT_THAT(ReadFile(usersFile()), Not(HasSubstr(once))) << "the password is stored hashed";

  const std::string carol = console_->Login("carol", once);
  ASSERT_FALSE(carol.empty());
  // Until the password is changed, only its page and the sign-out are open.
  for (const char* page : {"/admin/", "/admin/apps/shop", "/admin/security", "/admin/2fa/setup"}) {
    HttpResponse r = console_->Get(page, carol);
    EXPECT_EQ(r.Status, 303) << page;
    EXPECT_EQ(r.Header("Location"), "/admin/password") << page;
  }
  // The API answers a plain 401 where the pages redirect.
  EXPECT_EQ(console_->Get("/admin/api/apps", carol).Status, 401);
  HttpResponse form = console_->Get("/admin/password", carol);
  ASSERT_EQ(form.Status, 200);
  EXPECT_THAT(form.Body, HasSubstr("usage unique"));
  // This one token serves the three refused forms and the accepted one, so a refusal must leave
  // both the session and its token usable.
  const std::string csrf = csrfOf(form);

  // Each row breaks one rule and keeps the others, so the expected message can only come from that
  // rule: a wrong current password, then 5 characters typed twice alike, then two passwords that
  // are long enough but not the same.
  const struct {
    std::string current, next, confirm, error;
  } refused[] = {
      {"wrong-one", "a-long-new-password", "a-long-new-password", "Mot de passe actuel incorrect."},
      {once, "short", "short", "au moins 12 caractères"},
      {once, "a-long-new-password", "another-long-one", "diffèrent"},
  };
  for (const auto& c : refused) {
    HttpResponse r = console_->PostForm("/admin/password",
                                        FormEncode({{"csrf_token", csrf},
                                                    {"current_password", c.current},
                                                    {"new_password", c.next},
                                                    {"confirm_password", c.confirm}}),
                                        carol);
    EXPECT_EQ(r.Status, 400) << c.error;
    EXPECT_THAT(r.Body, HasSubstr(c.error));
  }
  HttpResponse changed =
      console_->PostForm("/admin/password",
                         FormEncode({{"csrf_token", csrf},
                                     {"current_password", once},
                                     {"new_password", "carols-own-password"},
                                     {"confirm_password", "carols-own-password"}}),
                         carol);
  ASSERT_EQ(changed.Status, 303) << changed.Body;
  EXPECT_THAT(changed.Header("Location"), HasSubstr("/admin/security"));
  // The cookie from before the change still works, with no new sign-in. carol was given only shop,
  // so blog answers 403 below.
  EXPECT_EQ(console_->Get("/admin/", carol).Status, 200);
  EXPECT_EQ(console_->Get("/admin/apps/shop", carol).Status, 200);
  EXPECT_EQ(console_->Get("/admin/apps/blog", carol).Status, 403);
  // The key has to be gone altogether; a line setting it to false would still match.
  EXPECT_THAT(ReadFile(usersFile()), Not(HasSubstr("must_change_password")));
  EXPECT_TRUE(console_->Login("carol", once).empty()) << "the one-time password still works";
  EXPECT_FALSE(console_->Login("carol", "carols-own-password").empty());
  EXPECT_TRUE(audited("user_create", "carol"));
}

TEST_F(AdminUsersTest, RefusedFormsKeepWhatWasTyped) {
  HttpResponse bad =
      post("/admin/users/create", "username=9lives&email=nine%40example.com&role=app_admin");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_THAT(bad.Body, HasSubstr("Identifiant invalide"));
  // The address was sent as nine%40example.com, so this shows it decoded and put back into the
  // form.
  EXPECT_THAT(bad.Body, HasSubstr("value=\"nine@example.com\""));
  HttpResponse taken =
      post("/admin/users/create", "username=bob&email=bob2%40example.com&role=app_admin");
  EXPECT_EQ(taken.Status, 400);
  EXPECT_THAT(taken.Body, HasSubstr("Un utilisateur de ce nom existe déjà."));
  HttpResponse email =
      post("/admin/users/create", "username=dan&email=not-an-email&role=app_admin");
  EXPECT_EQ(email.Status, 400);
  EXPECT_THAT(email.Body, HasSubstr("Adresse e-mail invalide."));
  EXPECT_THAT(email.Body, HasSubstr("value=\"dan\""));
  EXPECT_THAT(ReadFile(usersFile()), Not(HasSubstr("dan")));
}

TEST_F(AdminUsersTest, ChangesReachTheUsersOpenSessionAtOnce) {
  const std::string bob = console_->Login("bob", "bob-password-1");
  ASSERT_FALSE(bob.empty());
  // Where bob starts: shop open, users page closed. Without these two checks the later answers
  // could not be put down to the edits.
  ASSERT_EQ(console_->Get("/admin/apps/shop", bob).Status, 200);
  ASSERT_EQ(console_->Get("/admin/users", bob).Status, 403);

  // The app taken away is no longer reachable; another given is.
  HttpResponse moved =
      post("/admin/users/bob/edit", "email=bob%40example.com&role=app_admin&apps=blog");
  ASSERT_EQ(moved.Status, 303) << moved.Body;
  // The edit replaces the whole list of apps: apps=blog alone takes shop away as well as adding
  // blog.
  EXPECT_EQ(console_->Get("/admin/apps/shop", bob).Status, 403);
  EXPECT_EQ(console_->Get("/admin/apps/blog", bob).Status, 200);
  // Made a super admin: the users page opens for the same session.
  ASSERT_EQ(post("/admin/users/bob/edit", "email=bob%40example.com&role=super_admin").Status, 303);
  EXPECT_EQ(console_->Get("/admin/users", bob).Status, 200);
  EXPECT_TRUE(audited("user_update", "bob"));

  // Removed: the session ends at its next request.
  HttpResponse removed = post("/admin/users/bob/delete", "");
  ASSERT_EQ(removed.Status, 303);
  EXPECT_THAT(removed.Header("Location"), HasSubstr("flash=success"));
  HttpResponse after = console_->Get("/admin/", bob);
  EXPECT_EQ(after.Status, 303);
  EXPECT_EQ(after.Header("Location"), "/admin/login");
  EXPECT_TRUE(console_->Login("bob", "bob-password-1").empty());
  EXPECT_TRUE(audited("user_delete", "bob"));
}

TEST_F(AdminUsersTest, AnAdministratorStaysInPlace) {
  // These refusals come back in the redirect's query, hence "+" for each space. The second text
  // stops before the accented letter, so the check does not depend on how that letter is encoded.
  const struct {
    std::string target, body, refusal;
  } cases[] = {
      {"/admin/users/alice/delete", "", "Vous+ne+pouvez+pas+supprimer+votre+propre+compte."},
      {"/admin/users/nobody/delete", "", "Utilisateur+non+trouv"},
  };
  for (const auto& c : cases) {
    HttpResponse r = post(c.target, c.body);
    EXPECT_EQ(r.Status, 303) << c.target;
    EXPECT_THAT(r.Header("Location"), HasSubstr("flash=error")) << c.target;
    EXPECT_THAT(r.Header("Location"), HasSubstr(c.refusal)) << c.target;
  }
  // Unlike a refused delete, a refused edit answers 400 with the message in the page itself, so
  // the text has ordinary spaces.
  HttpResponse demote = post("/admin/users/alice/edit", "email=alice%40example.com&role=app_admin");
  EXPECT_EQ(demote.Status, 400);
  EXPECT_THAT(demote.Body, HasSubstr("Vous ne pouvez pas changer votre propre rôle."));
  EXPECT_EQ(console_->Get("/admin/users", alice_).Status, 200) << "alice lost her role";
  EXPECT_THAT(ReadFile(usersFile()), HasSubstr("username: \"alice\""));
}

// Two super admins demoting each other at the same moment: whatever the order, one stays.
TEST(AdminUsersRace, TheLastSuperAdminStays) {
  // Uses its own console instead of the fixture's, because the race needs exactly two super
  // admins.
  ConsoleOptions o;
  o.Users = {{"alice", "alice-password-1", "super_admin"},
             {"dave", "dave-password-1", "super_admin"}};
  Console c(o);
  // Signed in once: each request reads its user afresh, so the sessions follow the roles.
  const std::string alice = c.Login("alice", "alice-password-1");
  const std::string dave = c.Login("dave", "dave-password-1");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(dave.empty());
  const std::string aliceCSRF = c.CSRFToken(alice), daveCSRF = c.CSRFToken(dave);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto demote = [&](const std::string& cookie, const std::string& csrf, const std::string& who) {
      return c.PostForm("/admin/users/" + who + "/edit",
                        "csrf_token=" + csrf + "&email=" + who + "%40example.com&role=app_admin",
                        cookie);
    };
    // Each thread writes only its own answer, and both are read after the joins, so no lock is
    // needed.
    HttpResponse a, d;
    std::thread first([&] { a = demote(alice, aliceCSRF, "dave"); });
    std::thread second([&] { d = demote(dave, daveCSRF, "alice"); });
    first.join();
    second.join();
    const std::string file = ReadFile(c.dir() / "secrets/admin_users.yaml");
    size_t supers = 0;
    // Counts the super admins left in the file. Two demotions that both passed the check would
    // leave 0, two refusals would leave 2.
    for (size_t at = file.find("role: \"super_admin\""); at != std::string::npos;
         at = file.find("role: \"super_admin\"", at + 1)) {
      ++supers;
    }
    EXPECT_EQ(supers, 1u) << "alice: " << a.Status << ", dave: " << d.Status << "\n" << file;
    // The one left makes the other a super admin again for the next round.
    // The demotion that went through is the one answered 303; the other was refused (403 once
    // its sender was no super admin any more, 400 when it came to the last one).
    ASSERT_NE(a.Status == 303, d.Status == 303) << a.Status << " " << d.Status;
    // a is the answer to alice demoting dave. If it is 303, dave lost the role and alice is the
    // keeper; otherwise dave's request went through and he is.
    const bool aliceStays = a.Status == 303;
    const std::string& keeper = aliceStays ? alice : dave;
    const std::string& keeperCSRF = aliceStays ? aliceCSRF : daveCSRF;
    const std::string other = aliceStays ? "dave" : "alice";
    // Has to succeed, or the next round would start with a single super admin and there would be
    // no race.
    ASSERT_EQ(c.PostForm("/admin/users/" + other + "/edit",
                         "csrf_token=" + keeperCSRF + "&email=" + other +
                             "%40example.com&role=super_admin",
                         keeper)
                  .Status,
              303);
  }
}

TEST_F(AdminUsersTest, ANewOneTimePasswordReplacesTheOldOne) {
  HttpResponse reset = post("/admin/users/bob/reset-password", "");
  ASSERT_EQ(reset.Status, 200) << reset.Body;
  const std::string once = oneTimePassword(reset);
  ASSERT_FALSE(once.empty());
  EXPECT_TRUE(console_->Login("bob", "bob-password-1").empty());
  const std::string bob = console_->Login("bob", once);
  ASSERT_FALSE(bob.empty());
  // A reset brings back the forced change: the new password opens a session, but only to choose
  // another one.
  EXPECT_EQ(console_->Get("/admin/", bob).Header("Location"), "/admin/password");
  EXPECT_TRUE(audited("user_password_reset", "bob"));
}

TEST_F(AdminUsersTest, HandEditsAreReadOnSIGHUP) {
  auto hash = auth::HashPassword("erin-password-1", 4);
  ASSERT_TRUE(hash.ok());
  std::string file = ReadFile(usersFile());
  // The entry is appended as text, so it relies on the users list being the last thing in the file
  // and on its items being indented by two spaces.
  file += absl::StrCat("  - username: \"erin\"\n    password_hash: \"", *hash,
                       "\"\n    role: app_admin\n    email: erin@example.com\n    apps: [blog]\n");
  WriteFile(usersFile(), file, 0600);
  EXPECT_TRUE(console_->Login("erin", "erin-password-1").empty()) << "read before the signal";
  // Three users are alice, bob and the added erin. Waiting for this line makes sure the reload is
  // done before erin signs in.
  ASSERT_TRUE(
      console_->process().SignalAndWaitForOutput(SIGHUP, "[admin] loaded 3 admin users", 20s))
      << console_->process().Output();
  const std::string erin = console_->Login("erin", "erin-password-1");
  ASSERT_FALSE(erin.empty());
  EXPECT_EQ(console_->Get("/admin/apps/blog", erin).Status, 200);
  // A file that no longer reads keeps the users loaded.
  WriteFile(usersFile(), "users: [\n", 0600);
  // The list opened by "[" is never closed, so the file is not valid YAML.
  ASSERT_TRUE(console_->process().SignalAndWaitForOutput(
      SIGHUP, "[admin] users reload failed, keeping the users loaded", 20s));
  // erin exists only through the earlier reload, so her session still working shows that the
  // loaded users were kept.
  EXPECT_EQ(console_->Get("/admin/apps/blog", erin).Status, 200);
}

class AdminUsersTwoFATest : public AdminUsersTest {
 protected:
  AdminUsersTwoFATest() : AdminUsersTest(true) {}
};

TEST_F(AdminUsersTwoFATest, ASecondFactorRequiredForOneUser) {
  const std::string bob = console_->Login("bob", "bob-password-1");
  ASSERT_FALSE(bob.empty());
  // With the second factor enabled for the console, bob still gets in without one; it is the edit
  // below that makes it compulsory for him.
  ASSERT_EQ(console_->Get("/admin/", bob).Status, 200);
  ASSERT_EQ(post("/admin/users/bob/edit",
                 "email=bob%40example.com&role=app_admin&apps=shop&two_fa_required=on")
                .Status,
            303);
  // The same cookie as before, so the requirement applies to a session already open and not just
  // at the next sign-in.
  HttpResponse r = console_->Get("/admin/", bob);
  EXPECT_EQ(r.Status, 303);
  EXPECT_EQ(r.Header("Location"), "/admin/2fa/setup?required=true");
  EXPECT_THAT(ReadFile(usersFile()), HasSubstr("two_fa_required: true"));
}

}  // namespace
}  // namespace trevik::testing
