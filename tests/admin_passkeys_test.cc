// Passkeys through the real console over HTTP: enrolment from the security page, sign-in with
// a key from the second-factor page, each refusal of the server's checks, removal, and how a
// key counts as a second factor. The browser's answers are built by the tests' own software
// authenticator (tests/support/test_authenticator.h) with OpenSSL keys, so each part can be
// made wrong on purpose.
#include <gtest/gtest.h>

#include <chrono>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/auth/webauthn.h"
#include "internal/users/config.h"
#include "internal/web/url.h"
#include "tests/admin_support.h"
#include "tests/support/test_authenticator.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kRPID[] = "console.test";
constexpr char kOrigin[] = "https://console.test";

ConsoleOptions passkeyConsole(const std::string& logsSocket, int64_t loginMax = 100) {
  ConsoleOptions o;
  o.TwoFAEnabled = true;
  o.RequiredRoles = {"ops"};
  o.LoginMax = loginMax;
  o.LogsSocket = logsSocket;
  o.Users = {{"alice", "alice-password-1", "super_admin"}, {"olga", "olga-password-1", "ops"}};
  o.ExtraArgs = {"-webauthn-rp-id", kRPID, "-webauthn-origin", kOrigin};
  return o;
}

users::AdminConfig userFile(Console& c) {
  auto cfg = users::LoadAdminConfig(c.dir() / "secrets/admin_users.yaml");
  EXPECT_TRUE(cfg.ok()) << cfg.status();
  return cfg.value_or(users::AdminConfig());
}

std::vector<auth::Passkey> keysOf(Console& c, const std::string& name) {
  users::AdminConfig cfg = userFile(c);
  const users::AdminUser* u = cfg.GetUser(name);
  return u != nullptr ? u->Passkeys : std::vector<auth::Passkey>{};
}

// The challenge of an options answer, checked to be a JSON object naming one.
std::string challengeOf(const HttpResponse& res) {
  EXPECT_EQ(res.Status, 200) << res.Raw << res.Body;
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  const protocol::Json j = protocol::Json::parse(res.Body, nullptr, false);
  if (!j.is_object() || !j.contains("challenge")) {
    ADD_FAILURE() << "no challenge in " << res.Body;
    return "";
  }
  std::optional<std::string> bytes = auth::DecodeBase64URL(j["challenge"].get<std::string>());
  EXPECT_TRUE(bytes && bytes->size() == 32) << res.Body;
  return bytes.value_or("");
}

// The error text a refused second-factor step carries in its redirect.
std::string verifyError(std::string_view text) {
  return "/admin/2fa/verify?error=" + web::QueryEscape(text);
}
std::string securityError(std::string_view text) {
  return "/admin/security?error=" + web::QueryEscape(text);
}

// Enrols `key` as `name` from a full session: asks for the options, answers them.
HttpResponse enrol(Console& c, const std::string& cookie, const TestAuthenticator& key,
                   const std::string& name, const std::string& origin = kOrigin,
                   const std::string& rpID = kRPID) {
  const std::string csrf = c.CSRFToken(cookie);
  HttpResponse opts = c.PostForm("/admin/passkeys/options", FormEncode({{"csrf_token", csrf}}),
                                 cookie, "127.0.0.1", {{"X-CSRF-Token", csrf}});
  const protocol::Json j = protocol::Json::parse(opts.Body, nullptr, false);
  EXPECT_EQ(j.value("attestation", ""), "none") << opts.Body;
  const std::string challenge = challengeOf(opts);
  return c.PostForm("/admin/passkeys/add",
                    FormEncode({{"csrf_token", csrf},
                                {"name", name},
                                {"client_data",
                                 Base64URLOf(ClientDataJSON("webauthn.create", challenge, origin))},
                                {"attestation_object", Base64URLOf(key.AttestationObject(rpID))}}),
                    cookie);
}

// A sign-in after the password step: the pending session, its token and (once asked for) the
// challenge the console handed to it.
struct Pending {
  std::string cookie;
  std::string csrf;
  std::string challenge;
  std::string from;
};

Pending pending(Console& c, const std::string& name, const std::string& password,
                const std::string& from = "127.0.0.1", bool askChallenge = true) {
  Pending p;
  p.from = from;
  HttpResponse res = c.PostForm("/admin/login",
                                FormEncode({{"username", name}, {"password", password}}), "", from);
  EXPECT_EQ(res.Header("Location"), "/admin/2fa/verify") << res.Raw;
  p.cookie = CookiePair(res);
  HttpResponse page = c.Get("/admin/2fa/verify", p.cookie, from);
  EXPECT_EQ(page.Status, 200);
  EXPECT_TRUE(absl::StrContains(page.Body, "Utiliser une clé d&#39;accès") ||
              absl::StrContains(page.Body, "Utiliser une clé d'accès"))
      << page.Body;
  p.csrf = InputValue(page.Body, "csrf_token");
  if (askChallenge) {
    p.challenge = challengeOf(c.PostForm("/admin/2fa/passkey/options",
                                         FormEncode({{"csrf_token", p.csrf}}), p.cookie, from));
  }
  return p;
}

HttpResponse postAssertion(Console& c, const Pending& p, const TestAuthenticator::Assertion& a) {
  return c.PostForm("/admin/2fa/passkey",
                    FormEncode({{"csrf_token", p.csrf},
                                {"credential_id", Base64URLOf(a.CredentialID)},
                                {"client_data", Base64URLOf(a.ClientDataJSON)},
                                {"authenticator_data", Base64URLOf(a.AuthenticatorData)},
                                {"signature", Base64URLOf(a.Signature)}}),
                    p.cookie, p.from);
}

// Waits (bounded) for an audit action record of `who` with `pred` true on its details.
protocol::Json auditAction(StandIn& logs, const std::string& action, const std::string& who,
                           const std::function<bool(const protocol::Json&)>& pred = nullptr) {
  protocol::Json found;
  WaitUntil(
      [&] {
        for (const auto& r : logs.Received()) {
          const auto& d = r.Params["data"];
          if (r.Params["event_type"] == "audit_action_performed" && d["action"] == action &&
              d["username"] == who && (!pred || pred(d["details"]))) {
            found = d;
            return true;
          }
        }
        return false;
      },
      10s);
  return found;
}

std::string login(Console& c, const std::string& name, const std::string& password) {
  HttpResponse res =
      c.PostForm("/admin/login", FormEncode({{"username", name}, {"password", password}}));
  EXPECT_EQ(res.Status, 303);
  return CookiePair(res);
}

TEST(ConsolePasskeys, EnrolSignInAndEveryRefusal) {
  TempDir logsDir;
  StandIn logs(logsDir / "logs.sock");
  Console c(passkeyConsole(logs.socketPath()));
  TestAuthenticator key(TestKeyType::kES256);

  // Without a factor, the password opens a full session; the key is enrolled from it.
  const std::string cookie = login(c, "alice", "alice-password-1");
  HttpResponse added = enrol(c, cookie, key, "Clé «\u00a0bureau\u00a0»");
  ASSERT_EQ(added.Status, 303) << added.Body;
  EXPECT_TRUE(absl::StartsWith(added.Header("Location"), "/admin/security?info=")) << added.Raw;
  std::vector<auth::Passkey> keys = keysOf(c, "alice");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].CredentialID, key.CredentialID());
  EXPECT_EQ(keys[0].PublicKey, key.CoseKey());
  EXPECT_EQ(keys[0].Name, "Clé «\u00a0bureau\u00a0»");
  EXPECT_EQ(keys[0].LastUsedAt, std::nullopt);
  EXPECT_TRUE(auditAction(logs, "passkey_added", "alice").is_object());
  HttpResponse security = c.Get("/admin/security", cookie);
  EXPECT_TRUE(absl::StrContains(security.Body, "Clé «\u00a0bureau\u00a0»")) << security.Body;
  EXPECT_TRUE(absl::StrContains(security.Body, "Jamais")) << security.Body;
  // The same key a second time is refused.
  EXPECT_EQ(enrol(c, cookie, key, "encore").Header("Location"),
            securityError(auth::RefusalText(auth::Refusal::kAlreadyEnrolled)));

  // With a key and no TOTP, the password step leads to the second-factor page, which offers
  // the key and no code field.
  Pending p = pending(c, "alice", "alice-password-1");
  EXPECT_FALSE(absl::StrContains(c.Get("/admin/2fa/verify", p.cookie).Body, "name=\"code\""));
  HttpResponse ok = postAssertion(c, p, key.Assert(kRPID, kOrigin, p.challenge, 1));
  ASSERT_EQ(ok.Header("Location"), "/admin/") << ok.Raw;
  const std::string full = CookiePair(ok);
  EXPECT_EQ(c.Get("/admin/", full).Status, 200);
  protocol::Json verified = auditAction(logs, "2fa_verified", "alice");
  EXPECT_EQ(verified["details"]["method"], "passkey") << verified.dump();
  keys = keysOf(c, "alice");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].SignCount, 1u);
  EXPECT_TRUE(keys[0].LastUsedAt.has_value());

  // Each wrong answer, on a fresh pending sign-in of its own, the stored counter being 1.
  TestAuthenticator stranger(TestKeyType::kES256);
  TestAuthenticator sameIDOtherKey(TestKeyType::kES256, key.CredentialID());
  struct Case {
    std::string name;
    std::function<TestAuthenticator::Assertion(const std::string& challenge)> build;
    auth::Refusal want;
  };
  const std::vector<Case> cases = {
      {"wrong origin",
       [&](const std::string& ch) { return key.Assert(kRPID, "https://evil.test", ch, 2); },
       auth::Refusal::kWrongOrigin},
      {"wrong RP id",
       [&](const std::string& ch) { return key.Assert("evil.test", kOrigin, ch, 2); },
       auth::Refusal::kWrongRPID},
      {"wrong type",
       [&](const std::string& ch) {
         return key.Assert(kRPID, kOrigin, ch, 2, kTestUP, "webauthn.create");
       },
       auth::Refusal::kWrongType},
      {"user not present",
       [&](const std::string& ch) { return key.Assert(kRPID, kOrigin, ch, 2, kTestUV); },
       auth::Refusal::kUserNotPresent},
      {"bad signature",
       [&](const std::string& ch) { return sameIDOtherKey.Assert(kRPID, kOrigin, ch, 2); },
       auth::Refusal::kBadSignature},
      {"counter not moving",
       [&](const std::string& ch) { return key.Assert(kRPID, kOrigin, ch, 1); },
       auth::Refusal::kCounterWentBack},
      {"counter going back",
       [&](const std::string& ch) { return key.Assert(kRPID, kOrigin, ch, 0); },
       auth::Refusal::kCounterWentBack},
      {"key never enrolled",
       [&](const std::string& ch) { return stranger.Assert(kRPID, kOrigin, ch, 2); },
       auth::Refusal::kUnknownKey},
  };
  for (const Case& tc : cases) {
    Pending q = pending(c, "alice", "alice-password-1");
    HttpResponse res = postAssertion(c, q, tc.build(q.challenge));
    EXPECT_EQ(res.Header("Location"), verifyError(auth::RefusalText(tc.want))) << tc.name;
    EXPECT_TRUE(CookiePair(res).empty()) << tc.name;
    // Still pending: the dashboard sends it back to the second factor.
    EXPECT_EQ(c.Get("/admin/", q.cookie).Header("Location"), "/admin/2fa/verify") << tc.name;
    const std::string reason(auth::RefusalReason(tc.want));
    EXPECT_TRUE(auditAction(logs, "2fa_failed", "alice",
                            [&](const protocol::Json& d) { return d["reason"] == reason; })
                    .is_object())
        << tc.name;
  }
  EXPECT_TRUE(c.process().WaitForOutput("possibly cloned", 10s)) << c.process().Output();
  // None of them moved the counter.
  EXPECT_EQ(keysOf(c, "alice")[0].SignCount, 1u);

  // A challenge serves once: after a refused answer, a right answer to the same challenge is
  // refused too; and a sign-in that never asked has none.
  Pending r = pending(c, "alice", "alice-password-1");
  postAssertion(c, r, key.Assert(kRPID, "https://evil.test", r.challenge, 5));
  EXPECT_EQ(postAssertion(c, r, key.Assert(kRPID, kOrigin, r.challenge, 5)).Header("Location"),
            verifyError(auth::RefusalText(auth::Refusal::kChallengeUnknown)));
  Pending none = pending(c, "alice", "alice-password-1", "127.0.0.1", false);
  EXPECT_EQ(postAssertion(c, none, key.Assert(kRPID, kOrigin, std::string(32, 'x'), 5))
                .Header("Location"),
            verifyError(auth::RefusalText(auth::Refusal::kChallengeUnknown)));

  // A challenge handed to another session does not open this one, nor a replay of a
  // successful answer.
  Pending a = pending(c, "alice", "alice-password-1");
  Pending b = pending(c, "alice", "alice-password-1");
  EXPECT_EQ(postAssertion(c, b, key.Assert(kRPID, kOrigin, a.challenge, 6)).Header("Location"),
            verifyError(auth::RefusalText(auth::Refusal::kChallengeMismatch)));
  const TestAuthenticator::Assertion good = key.Assert(kRPID, kOrigin, a.challenge, 6);
  EXPECT_EQ(postAssertion(c, a, good).Header("Location"), "/admin/");
  Pending again = pending(c, "alice", "alice-password-1");
  EXPECT_EQ(postAssertion(c, again, good).Header("Location"),
            verifyError(auth::RefusalText(auth::Refusal::kChallengeMismatch)));

  // A second key (EdDSA), then the first one removed: the password is asked for, and the
  // removed key no longer signs in while the other does.
  TestAuthenticator second(TestKeyType::kEdDSA);
  ASSERT_EQ(enrol(c, full, second, "téléphone").Status, 303);
  ASSERT_EQ(keysOf(c, "alice").size(), 2u);
  const std::string csrf = c.CSRFToken(full);
  auto removeForm = [&](const std::string& password) {
    return FormEncode({{"csrf_token", csrf},
                       {"credential_id", Base64URLOf(key.CredentialID())},
                       {"password", password}});
  };
  EXPECT_EQ(c.PostForm("/admin/passkeys/remove", removeForm("wrong"), full).Header("Location"),
            securityError("Mot de passe incorrect"));
  EXPECT_EQ(keysOf(c, "alice").size(), 2u);
  HttpResponse removed = c.PostForm("/admin/passkeys/remove", removeForm("alice-password-1"), full);
  EXPECT_TRUE(absl::StartsWith(removed.Header("Location"), "/admin/security?info=")) << removed.Raw;
  keys = keysOf(c, "alice");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Name, "téléphone");
  EXPECT_TRUE(auditAction(logs, "passkey_removed", "alice").is_object());
  Pending afterRemoval = pending(c, "alice", "alice-password-1");
  EXPECT_EQ(postAssertion(c, afterRemoval, key.Assert(kRPID, kOrigin, afterRemoval.challenge, 9))
                .Header("Location"),
            verifyError(auth::RefusalText(auth::Refusal::kUnknownKey)));
  Pending withSecond = pending(c, "alice", "alice-password-1");
  EXPECT_EQ(postAssertion(c, withSecond, second.Assert(kRPID, kOrigin, withSecond.challenge, 0))
                .Header("Location"),
            "/admin/");

  // The keys live in the user file: after a restart the remaining key still signs in, its
  // counter of zero (an authenticator without one) accepted again.
  c.Restart();
  Pending afterRestart = pending(c, "alice", "alice-password-1");
  HttpResponse back =
      postAssertion(c, afterRestart, second.Assert(kRPID, kOrigin, afterRestart.challenge, 0));
  ASSERT_EQ(back.Header("Location"), "/admin/");

  // Disabling the second factor removes the keys too: the password alone signs in again.
  const std::string fresh = CookiePair(back);
  HttpResponse off = c.PostForm(
      "/admin/2fa/disable",
      FormEncode({{"csrf_token", c.CSRFToken(fresh)}, {"password", "alice-password-1"}}), fresh);
  EXPECT_EQ(off.Status, 303) << off.Body;
  EXPECT_TRUE(keysOf(c, "alice").empty());
  HttpResponse plain = c.PostForm(
      "/admin/login", FormEncode({{"username", "alice"}, {"password", "alice-password-1"}}));
  EXPECT_EQ(plain.Header("Location"), "/admin/");
}

TEST(ConsolePasskeys, EnrolmentRefusals) {
  TempDir logsDir;
  StandIn logs(logsDir / "logs.sock");
  Console c(passkeyConsole(logs.socketPath()));
  TestAuthenticator key(TestKeyType::kRS256);
  const std::string cookie = login(c, "alice", "alice-password-1");
  EXPECT_EQ(enrol(c, cookie, key, "k", "https://evil.test").Header("Location"),
            securityError(auth::RefusalText(auth::Refusal::kWrongOrigin)));
  EXPECT_EQ(enrol(c, cookie, key, "k", kOrigin, "evil.test").Header("Location"),
            securityError(auth::RefusalText(auth::Refusal::kWrongRPID)));
  EXPECT_EQ(enrol(c, cookie, key, "   ").Header("Location"),
            securityError("Donnez un nom à la clé d'accès"));
  // An answer without having asked: no challenge for this session.
  const std::string csrf = c.CSRFToken(cookie);
  HttpResponse unasked = c.PostForm(
      "/admin/passkeys/add",
      FormEncode({{"csrf_token", csrf},
                  {"name", "k"},
                  {"client_data", Base64URLOf(ClientDataJSON("webauthn.create", "x", kOrigin))},
                  {"attestation_object", Base64URLOf(key.AttestationObject(kRPID))}}),
      cookie);
  EXPECT_EQ(unasked.Header("Location"),
            securityError(auth::RefusalText(auth::Refusal::kChallengeUnknown)));
  // The options need the session's token.
  EXPECT_EQ(c.PostForm("/admin/passkeys/options", "", cookie).Status, 403);
  EXPECT_TRUE(keysOf(c, "alice").empty());
  EXPECT_TRUE(auditAction(logs, "passkey_add_failed", "alice", [](const protocol::Json& d) {
                return d["reason"] == "wrong_origin";
              }).is_object());
  // An RS256 key is enrolled and signs in.
  ASSERT_EQ(enrol(c, cookie, key, "Windows Hello").Status, 303);
  Pending p = pending(c, "alice", "alice-password-1");
  EXPECT_EQ(postAssertion(c, p, key.Assert(kRPID, kOrigin, p.challenge, 3)).Header("Location"),
            "/admin/");
}

TEST(ConsolePasskeys, AKeyIsASecondFactorForTheMandatoryRule) {
  TempDir logsDir;
  StandIn logs(logsDir / "logs.sock");
  Console c(passkeyConsole(logs.socketPath()));
  TestAuthenticator key(TestKeyType::kEdDSA);
  // A role that requires the second factor, none set up: invited to set it up, the
  // dashboard closed.
  const std::string cookie = login(c, "olga", "olga-password-1");
  EXPECT_EQ(c.Get("/admin/", cookie).Header("Location"), "/admin/2fa/setup?required=true");
  // A key is a way to set it up; the dashboard opens then.
  ASSERT_EQ(enrol(c, cookie, key, "clé").Status, 303);
  EXPECT_EQ(c.Get("/admin/", cookie).Status, 200);
  // The only factor of a required role cannot be removed.
  EXPECT_EQ(c.PostForm("/admin/passkeys/remove",
                       FormEncode({{"csrf_token", c.CSRFToken(cookie)},
                                   {"credential_id", Base64URLOf(key.CredentialID())},
                                   {"password", "olga-password-1"}}),
                       cookie)
                .Header("Location"),
            securityError("2FA obligatoire pour votre rôle"));
  EXPECT_EQ(keysOf(c, "olga").size(), 1u);
  // The next sign-in asks for it.
  Pending p = pending(c, "olga", "olga-password-1");
  EXPECT_EQ(postAssertion(c, p, key.Assert(kRPID, kOrigin, p.challenge, 0)).Header("Location"),
            "/admin/");
  // The users page shows her factor set up, and a super admin's reset removes the key.
  const std::string admin = login(c, "alice", "alice-password-1");
  HttpResponse users = c.Get("/admin/users", admin);
  EXPECT_TRUE(absl::StrContains(users.Body, "1 clé(s) d&#39;accès") ||
              absl::StrContains(users.Body, "1 clé(s) d'accès"))
      << users.Body;
  HttpResponse reset =
      c.PostForm("/admin/users/reset-2fa",
                 FormEncode({{"csrf_token", c.CSRFToken(admin)}, {"username", "olga"}}), admin);
  EXPECT_TRUE(absl::StartsWith(reset.Header("Location"), "/admin/users?flash=success"))
      << reset.Raw;
  EXPECT_TRUE(keysOf(c, "olga").empty());
}

TEST(ConsolePasskeys, KeyAttemptsCountAgainstTheLimit) {
  TempDir logsDir;
  StandIn logs(logsDir / "logs.sock");
  // Three attempts a minute: the password, then two wrong keys; the third key is refused
  // before it is looked at.
  Console c(passkeyConsole(logs.socketPath(), 3));
  TestAuthenticator key(TestKeyType::kES256);
  const std::string cookie = login(c, "alice", "alice-password-1");
  ASSERT_EQ(enrol(c, cookie, key, "k").Status, 303);
  Pending p = pending(c, "alice", "alice-password-1", "127.0.0.7");
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(postAssertion(c, p, key.Assert(kRPID, "https://evil.test", p.challenge, 1))
                  .Header("Location"),
              verifyError(auth::RefusalText(i == 0 ? auth::Refusal::kWrongOrigin
                                                   : auth::Refusal::kChallengeUnknown)));
  }
  EXPECT_EQ(postAssertion(c, p, key.Assert(kRPID, kOrigin, p.challenge, 1)).Header("Location"),
            "/admin/2fa/verify?error=Trop+de+tentatives");
}

}  // namespace
}  // namespace trevik::testing
