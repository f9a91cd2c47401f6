// The second factor through the real console over HTTP: enrolment from the setup page, sign-in
// with TOTP and backup codes, the shared attempt limit, disabling, the security and users
// pages and the reset. Codes are computed by the tests' own TOTP generator, as a phone would.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "internal/auth/password.h"
#include "internal/users/config.h"
#include "tests/admin_support.h"
#include "tests/support/totp_generator.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// Codes are typed when the current 30-second step has a few seconds left, so a step change
// between computing a code and the console checking it cannot turn an accepted neighbour into
// a refused one (or the reverse).
std::string codeAt(const std::string& secret, int steps = 0) {
  while (absl::ToUnixSeconds(absl::Now()) % 30 >= 26) std::this_thread::sleep_for(200ms);
  // The loop above lets go in seconds 0 to 25 of a step, so more than four seconds were left when
  // it last looked. `steps` moves the code to a neighbouring step, -1 being the previous one.
  return TOTPCode(secret, absl::Now(), steps);
}

users::AdminConfig userFile(Console& c) {
  auto cfg = users::LoadAdminConfig(c.dir() / "secrets/admin_users.yaml");
  EXPECT_TRUE(cfg.ok()) << cfg.status();
  return cfg.value_or(users::AdminConfig());
}

const users::AdminUser& user(const users::AdminConfig& cfg, const std::string& name) {
  static const users::AdminUser none;
  const users::AdminUser* u = cfg.GetUser(name);
  return u != nullptr ? *u : none;
}

// Signs in through the form (values form-encoded); the session cookie, "" when refused.
std::string login(Console& c, const std::string& name, const std::string& password,
                  const std::string& from = "127.0.0.1") {
  HttpResponse res = c.PostForm("/admin/login",
                                FormEncode({{"username", name}, {"password", password}}), "", from);
  return res.Status == 303 ? CookiePair(res) : "";
}

// What the setup page showed, and the confirmation built from it.
struct Enrolment {
  std::string secret;
  std::string codes;  // comma-joined, as the form carries them
  // Ties the secret and the codes to the session that was shown them; SetupFormIsCheckedBeforeUse
  // changes each in turn and expects a refusal.
  std::string seal;
  std::string csrf;
  // Stays empty when the page holds no PNG data URL.
  std::string qrDataURL;
  // Filled in by enrol; openSetup leaves it empty.
  std::string cookie;  // the full session that enrolled
  std::string page;    // the setup page as served
  // An empty `codes` gives a list with one empty string, not an empty list.
  std::vector<std::string> codeList() const { return absl::StrSplit(codes, ','); }
  // Built from the fields as they are at the time of the call, so a test forges a form by changing
  // a field on a copy first.
  std::string confirm(const std::string& code) const {
    return FormEncode({{"csrf_token", csrf},
                       {"temp_secret", secret},
                       {"backup_codes", codes},
                       {"enrol_seal", seal},
                       {"verify_code", code}});
  }
};

Enrolment openSetup(Console& c, const std::string& cookie, const std::string& from = "127.0.0.1") {
  HttpResponse page = c.Get("/admin/2fa/setup", cookie, from);
  EXPECT_EQ(page.Status, 200) << page.Body;
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  Enrolment e;
  e.page = page.Body;
  e.secret = InputValue(page.Body, "temp_secret");
  e.codes = InputValue(page.Body, "backup_codes");
  e.seal = InputValue(page.Body, "enrol_seal");
  e.csrf = InputValue(page.Body, "csrf_token");
  std::smatch m;
  if (std::regex_search(page.Body, m, std::regex("src=\"(data:image/png;base64,[^\"]+)\""))) {
    e.qrDataURL = m[1];
  }
  return e;
}

// Signs in and enrols `name` in the second factor; returns the enrolment.
Enrolment enrol(Console& c, const std::string& name, const std::string& password,
                const std::string& from = "127.0.0.1") {
  const std::string cookie = login(c, name, password, from);
  EXPECT_FALSE(cookie.empty());
  Enrolment e = openSetup(c, cookie, from);
  e.cookie = cookie;
  HttpResponse res = c.PostForm("/admin/2fa/setup", e.confirm(codeAt(e.secret)), cookie, from);
  EXPECT_EQ(res.Status, 303) << res.Body;
  EXPECT_TRUE(absl::StartsWith(res.Header("Location"), "/admin/?flash=success")) << res.Raw;
  return e;
}

// A pending session after the password step, and its CSRF token from the code page.
struct Pending {
  std::string cookie;
  std::string csrf;
};
Pending signInPending(Console& c, const std::string& name, const std::string& password,
                      const std::string& from = "127.0.0.1") {
  HttpResponse res = c.PostForm("/admin/login",
                                FormEncode({{"username", name}, {"password", password}}), "", from);
  EXPECT_EQ(res.Status, 303);
  EXPECT_EQ(res.Header("Location"), "/admin/2fa/verify");
  Pending p;
  p.cookie = CookiePair(res);
  HttpResponse page = c.Get("/admin/2fa/verify", p.cookie, from);
  EXPECT_EQ(page.Status, 200);
  p.csrf = InputValue(page.Body, "csrf_token");
  return p;
}

// Checks nothing itself, as callers expect both outcomes. After a refusal the same Pending can be
// used again, since its session keeps waiting for a code.
HttpResponse postCode(Console& c, const Pending& p, const std::string& code,
                      const std::string& from = "127.0.0.1") {
  return c.PostForm("/admin/2fa/verify", FormEncode({{"csrf_token", p.csrf}, {"code", code}}),
                    p.cookie, from);
}

// Sends no "code" field, so the backup code alone decides the answer.
HttpResponse postBackup(Console& c, const Pending& p, const std::string& code,
                        const std::string& from = "127.0.0.1") {
  return c.PostForm(
      "/admin/2fa/verify",
      FormEncode({{"csrf_token", p.csrf}, {"use_backup", "true"}, {"backup_code", code}}), p.cookie,
      from);
}

ConsoleOptions twoFAOn() {
  ConsoleOptions o;
  o.TwoFAEnabled = true;
  o.LoginMax = 1000;  // the limiter has a test of its own
  return o;
}

// The text a QR code image in a data URL holds, read by zbarimg (zbar-tools).
std::string decodeQR(const std::string& dataURL, const TempDir& dir) {
  // The payload follows the first comma. Without a comma, npos + 1 wraps to 0 and the whole text
  // is taken.
  const std::string b64 = dataURL.substr(dataURL.find(',') + 1);
  // Base64 turns four characters into three bytes, so a buffer as long as the text is large
  // enough.
  std::string png(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  // The decoder reports malformed input, such as a length that is no multiple of four, with a
  // negative result.
  if (n < 0) return "";
  // The count includes the bytes that '=' padding stands for: "TQ==" encodes one byte but gives 3.
  // Up to two zero bytes can thus follow the image data.
  png.resize(n);
  const std::string file = dir / "qr.png";
  WriteFile(file, png);
  FILE* p = popen(("zbarimg --quiet --raw " + file + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  while (size_t k = fread(buf, 1, sizeof(buf), p)) out.append(buf, k);
  // The exit status is not looked at. When the tool is missing or finds no code the text stays
  // empty, and the caller's comparison fails.
  pclose(p);
  return out;
}

TEST(Console2FA, EnrolmentStoresExactlyWhatWasShown) {
  Console c(twoFAOn());
  const std::string cookie = login(c, "alice", "alice-password-1");
  ASSERT_FALSE(cookie.empty());

  Enrolment e = openSetup(c, cookie);
  ASSERT_EQ(e.secret.size(), 32u);
  ASSERT_EQ(e.codeList().size(), 10u);
  ASSERT_EQ(e.seal.size(), 64u);
  // The codes to write down stand two per line, as the page's monospaced block shows them.
  const auto codes = e.codeList();
  std::string lines;
  for (size_t i = 0; i < codes.size(); i += 2) {
    lines += codes[i] + "    " + codes[i + 1] + "\n";
  }
  EXPECT_TRUE(absl::StrContains(e.page, "<pre class=\"codes\">" + lines + "</pre>")) << e.page;
  TempDir tmp;
  EXPECT_EQ(decodeQR(e.qrDataURL, tmp),
            "otpauth://totp/TREVIK%20Admin:alice?algorithm=SHA1&digits=6&issuer=TREVIK+Admin"
            "&period=30&secret=" +
                e.secret + "\n");

  // Every visit makes a new secret and new codes.
  Enrolment again = openSetup(c, cookie);
  EXPECT_NE(again.secret, e.secret);
  EXPECT_NE(again.codes, e.codes);

  // A wrong code stores nothing.
  const std::string right = codeAt(e.secret);
  const std::string wrong = right == "000000" ? "111111" : "000000";
  HttpResponse res = c.PostForm("/admin/2fa/setup", e.confirm(wrong), cookie);
  EXPECT_EQ(res.Header("Location"), "/admin/2fa/setup?error=Code+invalide");
  EXPECT_FALSE(user(userFile(c), "alice").TwoFAEnabled);

  res = c.PostForm("/admin/2fa/setup", e.confirm(codeAt(e.secret)), cookie);
  ASSERT_EQ(res.Status, 303);
  EXPECT_EQ(res.Header("Location"), "/admin/?flash=success&msg=2FA+activ%C3%A9+avec+succ%C3%A8s");
  const users::AdminUser stored = user(userFile(c), "alice");
  EXPECT_TRUE(stored.TwoFAEnabled);
  EXPECT_EQ(stored.TwoFASecret, e.secret);
  ASSERT_EQ(stored.BackupCodes.size(), 10u);
  const auto shown = e.codeList();
  for (size_t i = 0; i < shown.size(); i++) {
    EXPECT_TRUE(auth::VerifyPassword(stored.BackupCodes[i], shown[i])) << i;
  }

  // Enabled: the setup page and a second confirmation are refused.
  EXPECT_EQ(c.Get("/admin/2fa/setup", cookie).Header("Location"),
            "/admin/security?info=2FA+d%C3%A9j%C3%A0+activ%C3%A9");
  res = c.PostForm("/admin/2fa/setup", again.confirm(codeAt(again.secret)), cookie);
  EXPECT_EQ(res.Header("Location"), "/admin/security?info=2FA+d%C3%A9j%C3%A0+activ%C3%A9");
  EXPECT_EQ(user(userFile(c), "alice").TwoFASecret, e.secret);
}

TEST(Console2FA, SetupFormIsCheckedBeforeUse) {
  Console c(twoFAOn());
  const std::string cookie = login(c, "alice", "alice-password-1");
  const std::string other = login(c, "alice", "alice-password-1");  // a second session
  Enrolment e = openSetup(c, cookie);
  Enrolment fromOther = openSetup(c, other);

  std::string tamperedSecret = e.secret;
  tamperedSecret[0] = tamperedSecret[0] == 'A' ? 'B' : 'A';
  std::vector<std::string> codes = e.codeList();
  std::string swapped = absl::StrJoin({codes[1], codes[0]}, ",");
  for (size_t i = 2; i < codes.size(); i++) absl::StrAppend(&swapped, ",", codes[i]);
  std::string hundreds;
  for (int i = 0; i < 500; i++) absl::StrAppend(&hundreds, i ? "," : "", "1234-5678");

  struct Case {
    const char* what;
    Enrolment sent;
  };
  auto with = [&](auto change) {
    Enrolment x = e;
    change(x);
    return x;
  };
  const std::vector<Case> cases = {
      {"tampered secret", with([&](Enrolment& x) { x.secret = tamperedSecret; })},
      {"empty secret", with([](Enrolment& x) { x.secret = ""; })},
      {"lower-case secret", with([](Enrolment& x) { x.secret = absl::AsciiStrToLower(x.secret); })},
      {"codes swapped", with([&](Enrolment& x) { x.codes = swapped; })},
      {"one code missing", with([&](Enrolment& x) { x.codes = x.codes.substr(10); })},
      {"hundreds of codes", with([&](Enrolment& x) { x.codes = hundreds; })},
      {"no seal", with([](Enrolment& x) { x.seal = ""; })},
      {"another session's enrolment", with([&](Enrolment& x) {
         x.secret = fromOther.secret;
         x.codes = fromOther.codes;
         x.seal = fromOther.seal;
       })},
  };
  for (const auto& cs : cases) {
    const std::string code = cs.sent.secret.empty() ? "123456" : codeAt(cs.sent.secret);
    HttpResponse res = c.PostForm("/admin/2fa/setup", cs.sent.confirm(code), cookie);
    EXPECT_EQ(res.Status, 303) << cs.what;
    EXPECT_EQ(res.Header("Location"), "/admin/2fa/setup?error=Formulaire+invalide") << cs.what;
  }
  // A hundred thousand codes do not even reach the handler: the body is too large.
  std::string flood = hundreds;
  while (flood.size() < 1000000) flood += "," + hundreds;
  HttpResponse big = c.PostForm(
      "/admin/2fa/setup", with([&](Enrolment& x) { x.codes = flood; }).confirm("123456"), cookie);
  EXPECT_EQ(big.Status, 413);
  EXPECT_FALSE(user(userFile(c), "alice").TwoFAEnabled);

  // The CSRF token of the form itself is checked too (the header alone does not do).
  Enrolment noToken = e;
  noToken.csrf = "";
  HttpResponse res = c.PostForm("/admin/2fa/setup", noToken.confirm(codeAt(e.secret)), cookie, "",
                                {{"X-CSRF-Token", e.csrf}});
  EXPECT_EQ(res.Header("Location"), "/admin/2fa/setup?error=Token+CSRF+invalide");

  // The other session's own form still works for it.
  res = c.PostForm("/admin/2fa/setup", fromOther.confirm(codeAt(fromOther.secret)), other);
  EXPECT_TRUE(absl::StartsWith(res.Header("Location"), "/admin/?flash=success")) << res.Raw;
}

// A secret set in the user file before start (its user has never used a code).
constexpr char kFileSecret[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

TEST(Console2FA, SignInWithTOTP) {
  ConsoleOptions o = twoFAOn();
  // A code is accepted once per user: each accepted case signs in a user of its own, whose
  // factor is in the file from the start.
  for (int i = 0; i < 4; i++) {
    o.Users.push_back(
        {absl::StrCat("fresh", i), "fresh-password-1", "super_admin", {}, {}, true, kFileSecret});
  }
  Console c(o);
  const Enrolment e = enrol(c, "alice", "alice-password-1");

  // A pending session reaches nothing but the code page.
  Pending p = signInPending(c, "alice", "alice-password-1");
  ASSERT_EQ(p.csrf.size(), 64u);
  for (const char* path : {"/admin/", "/admin/security", "/admin/2fa/setup", "/admin/users"}) {
    EXPECT_EQ(c.Get(path, p.cookie).Header("Location"), "/admin/2fa/verify") << path;
  }
  EXPECT_EQ(
      c.PostForm("/admin/2fa/disable",
                 FormEncode({{"csrf_token", p.csrf}, {"password", "alice-password-1"}}), p.cookie)
          .Header("Location"),
      "/admin/2fa/verify");
  EXPECT_EQ(c.Get("/admin/login", p.cookie).Header("Location"), "/admin/");

  // Codes of the previous and next steps pass; two steps away, letters, wrong lengths do not.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& secret)> code;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"current", [](const std::string& s) { return codeAt(s); }, true},
      {"previous step", [](const std::string& s) { return codeAt(s, -1); }, true},
      {"next step", [](const std::string& s) { return codeAt(s, 1); }, true},
      {"with spaces around", [](const std::string& s) { return "  " + codeAt(s) + " "; }, true},
      {"two steps back", [](const std::string& s) { return codeAt(s, -2); }, false},
      {"two steps ahead", [](const std::string& s) { return codeAt(s, 2); }, false},
      {"space inside",
       [](const std::string& s) {
         std::string code = codeAt(s);
         return code.insert(3, " ");
       },
       false},
      {"seven digits", [](const std::string& s) { return codeAt(s) + "0"; }, false},
      {"letters", [](const std::string&) { return std::string("abcdef"); }, false},
      {"empty", [](const std::string&) { return std::string(""); }, false},
  };
  int fresh = 0;
  for (const auto& cs : cases) {
    const std::string name = cs.accepted ? absl::StrCat("fresh", fresh++) : "alice";
    const std::string password = cs.accepted ? "fresh-password-1" : "alice-password-1";
    Pending q = signInPending(c, name, password);
    HttpResponse res = postCode(c, q, cs.code(cs.accepted ? kFileSecret : e.secret));
    ASSERT_EQ(res.Status, 303) << cs.what;
    if (cs.accepted) {
      EXPECT_EQ(res.Header("Location"), "/admin/") << cs.what;
      const std::string full = CookiePair(res);
      EXPECT_EQ(full, q.cookie) << "the same session id, its cookie sent again";
      EXPECT_TRUE(absl::StrContains(res.Header("Set-Cookie"), "Max-Age=3600"));
      EXPECT_EQ(c.Get("/admin/", full).Status, 200) << cs.what;
      EXPECT_EQ(c.Get("/admin/2fa/verify", full).Header("Location"), "/admin/");
    } else {
      EXPECT_EQ(res.Header("Location"), "/admin/2fa/verify?error=Code+invalide") << cs.what;
      EXPECT_EQ(c.Get("/admin/", q.cookie).Header("Location"), "/admin/2fa/verify") << cs.what;
    }
  }

  // The code form's token must be in the form, whatever the header says.
  Pending q = signInPending(c, "alice", "alice-password-1");
  HttpResponse res = c.PostForm("/admin/2fa/verify", FormEncode({{"code", codeAt(e.secret)}}),
                                q.cookie, "127.0.0.1", {{"X-CSRF-Token", q.csrf}});
  EXPECT_EQ(res.Header("Location"), "/admin/2fa/verify?error=Token+CSRF+invalide");
  // Without a session, or with a full one.
  EXPECT_EQ(c.Get("/admin/2fa/verify").Header("Location"), "/admin/login");
  EXPECT_EQ(postCode(c, Pending{"", ""}, "123456").Header("Location"), "/admin/login");
}

// Waits (bounded) for an audit action record of `who` and returns its data, null when none.
protocol::Json auditAction(StandIn& logs, const std::string& action, const std::string& who) {
  // Records can arrive after the answer to the request that caused them, so the list is read again
  // every 20 ms for up to ten seconds.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    // Starts from the oldest record each time. When a user did the same thing twice, the first
    // record is returned, so callers must ask before or without a second one.
    for (const auto& r : logs.Received()) {
      const auto& d = r.Params["data"];
      // `who` is the user who acted, not the one acted upon: a reset of another account is found
      // under the administrator's name.
      if (r.Params["event_type"] == "audit_action_performed" && d["action"] == action &&
          d["username"] == who) {
        return d;
      }
    }
  }
  // Becomes a JSON null, for which is_object() is false. Callers test that before they read any
  // field.
  return nullptr;
}

TEST(Console2FA, BackupCodesAreSingleUseAcrossRestarts) {
  TempDir logsDir;
  StandIn logs(logsDir / "logs.sock");
  ConsoleOptions o = twoFAOn();
  o.LogsSocket = logs.socketPath();
  Console c(o);
  const Enrolment e = enrol(c, "alice", "alice-password-1");
  const std::vector<std::string> codes = e.codeList();

  Pending p = signInPending(c, "alice", "alice-password-1");
  HttpResponse res = postBackup(c, p, codes[3]);
  EXPECT_EQ(res.Header("Location"), "/admin/");
  EXPECT_TRUE(c.process().WaitForOutput("[admin] 2FA backup code used by alice, 9 remaining", 60s))
      << c.process().Output();
  EXPECT_EQ(user(userFile(c), "alice").BackupCodes.size(), 9u);
  protocol::Json verified = auditAction(logs, "2fa_verified", "alice");
  ASSERT_TRUE(verified.is_object());
  EXPECT_EQ(verified["app_id"], "");
  EXPECT_EQ(verified["details"], (protocol::Json{{"ip", "127.0.0.1"}, {"use_backup", true}}));

  p = signInPending(c, "alice", "alice-password-1");
  EXPECT_EQ(postBackup(c, p, codes[3]).Header("Location"), "/admin/2fa/verify?error=Code+invalide");
  protocol::Json failed = auditAction(logs, "2fa_failed", "alice");
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["details"]["use_backup"], true);
  // Without its hyphen, with use_backup other than "true": no match, no code spent.
  EXPECT_EQ(postBackup(c, p, absl::StrReplaceAll(codes[4], {{"-", ""}})).Header("Location"),
            "/admin/2fa/verify?error=Code+invalide");
  for (const char* flag : {"TRUE", "1", "yes", ""}) {
    res = c.PostForm(
        "/admin/2fa/verify",
        FormEncode({{"csrf_token", p.csrf}, {"use_backup", flag}, {"backup_code", codes[4]}}),
        p.cookie);
    EXPECT_EQ(res.Header("Location"), "/admin/2fa/verify?error=Code+invalide") << flag;
  }
  EXPECT_EQ(user(userFile(c), "alice").BackupCodes.size(), 9u);
  // use_backup true with an empty backup code falls back to the TOTP code.
  res = c.PostForm("/admin/2fa/verify",
                   FormEncode({{"csrf_token", p.csrf},
                               {"use_backup", "true"},
                               {"backup_code", " "},
                               {"code", codeAt(e.secret, 1)}}),
                   p.cookie);
  EXPECT_EQ(res.Header("Location"), "/admin/");

  // After a restart the spent code stays spent and the others still work.
  c.Restart();
  p = signInPending(c, "alice", "alice-password-1");
  EXPECT_EQ(postBackup(c, p, codes[3]).Header("Location"), "/admin/2fa/verify?error=Code+invalide");
  EXPECT_EQ(postBackup(c, p, " " + codes[9] + " ").Header("Location"), "/admin/");
  EXPECT_EQ(user(userFile(c), "alice").BackupCodes.size(), 8u);
}

// Looking a code up and removing it must be one step. If two requests could both find it before
// either removed it, more than one of the four sessions would get in.
TEST(Console2FA, OneBackupCodeUsedTwiceAtOnce) {
  Console c(twoFAOn());
  const Enrolment e = enrol(c, "alice", "alice-password-1");
  const std::string code = e.codeList()[0];
  std::vector<Pending> sessions;
  // The password steps are done beforehand, so the threads compete over nothing but the code.
  for (int i = 0; i < 4; i++) sessions.push_back(signInPending(c, "alice", "alice-password-1"));

  std::atomic<int> wins{0}, refusals{0};
  std::vector<std::thread> threads;
  for (const Pending& p : sessions) {
    // `p` is captured by value, because the loop variable refers to another session on the next
    // turn; the console, the code and the counters are shared.
    threads.emplace_back([&, p] {
      const std::string where = postBackup(c, p, code).Header("Location");
      // Both outcomes are counted by their exact target. Some other answer would add to neither,
      // and the totals of 1 and 3 would not be met.
      if (where == "/admin/") wins++;
      if (where == "/admin/2fa/verify?error=Code+invalide") refusals++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(refusals.load(), 3);
  // The file agrees with the answers: one code gone, and no other lost to writes that overlapped.
  EXPECT_EQ(user(userFile(c), "alice").BackupCodes.size(), 9u);
}

// RFC 6238's rule: once a code is accepted, neither it nor a code of an earlier step is
// accepted again for that user, whether the code confirmed the enrolment or a sign-in, in the
// same process, after a restart, or sent by several sessions at once.
TEST(Console2FA, ACodeIsAcceptedOnce) {
  ConsoleOptions o = twoFAOn();
  o.Users.push_back({"carol", "carol-password-1", "super_admin", {}, {}, true, kFileSecret});
  Console c(o);
  auto refused = [&](const std::string& name, const std::string& password,
                     const std::string& code) {
    Pending p = signInPending(c, name, password);
    return postCode(c, p, code).Header("Location") == "/admin/2fa/verify?error=Code+invalide";
  };

  // The code that confirmed the enrolment does not open a sign-in, nor does the step before.
  // Codes are computed for the recorded step, so that a step change while the test runs does
  // not change what is sent; each is inside the window for a minute at least (enrolment is
  // started early in a step).
  while (absl::ToUnixSeconds(absl::Now()) % 30 >= 20) std::this_thread::sleep_for(200ms);
  const int64_t enrolled = absl::ToUnixSeconds(absl::Now()) / 30;
  const Enrolment e = enrol(c, "alice", "alice-password-1");
  ASSERT_EQ(enrolled, absl::ToUnixSeconds(absl::Now()) / 30) << "enrolment took over 10 s";
  EXPECT_EQ(user(userFile(c), "alice").TwoFALastStep, enrolled) << "the confirming code's step";
  auto codeOf = [&](int64_t step) { return TOTPCode(e.secret, absl::FromUnixSeconds(step * 30)); };
  EXPECT_TRUE(refused("alice", "alice-password-1", codeOf(enrolled)));
  EXPECT_TRUE(refused("alice", "alice-password-1", codeOf(enrolled - 1)));

  // The next step's code opens one sign-in, then neither it nor any earlier one.
  const std::string next = codeOf(enrolled + 1);
  Pending p = signInPending(c, "alice", "alice-password-1");
  EXPECT_EQ(postCode(c, p, next).Header("Location"), "/admin/");
  EXPECT_TRUE(refused("alice", "alice-password-1", next));
  EXPECT_TRUE(refused("alice", "alice-password-1", codeOf(enrolled)));
  EXPECT_EQ(user(userFile(c), "alice").TwoFALastStep, enrolled + 1);

  // After a restart the spent step stays spent: the code is still inside its window, so only
  // the record refuses it.
  c.Restart();
  EXPECT_TRUE(refused("alice", "alice-password-1", next));
  EXPECT_EQ(user(userFile(c), "alice").TwoFALastStep, enrolled + 1);

  // One fresh code sent by four pending sessions at once: one gets in.
  const std::string code = codeAt(kFileSecret);
  std::vector<Pending> sessions;
  for (int i = 0; i < 4; i++) sessions.push_back(signInPending(c, "carol", "carol-password-1"));
  std::atomic<int> wins{0}, refusals{0};
  std::vector<std::thread> threads;
  for (const Pending& q : sessions) {
    threads.emplace_back([&, q] {
      const std::string where = postCode(c, q, code).Header("Location");
      if (where == "/admin/") wins++;
      if (where == "/admin/2fa/verify?error=Code+invalide") refusals++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(refusals.load(), 3);
}

TEST(Console2FA, PasswordAndCodeAttemptsShareOneLimit) {
  ConsoleOptions o = twoFAOn();
  o.LoginMax = 5;
  Console c(o);
  // Enrolment from another address, so its own login counts elsewhere.
  const Enrolment e = enrol(c, "alice", "alice-password-1", "127.0.0.9");

  const std::string from = "127.0.0.2";
  Pending p = signInPending(c, "alice", "alice-password-1", from);  // attempt 1
  for (int i = 0; i < 4; i++) {                                     // attempts 2 to 5
    EXPECT_EQ(postCode(c, p, "000000", from).Header("Location"),
              "/admin/2fa/verify?error=Code+invalide");
  }
  // Even the right code is refused now, and the session stays pending.
  EXPECT_EQ(postCode(c, p, codeAt(e.secret), from).Header("Location"),
            "/admin/2fa/verify?error=Trop+de+tentatives");
  EXPECT_EQ(c.Get("/admin/", p.cookie, from).Header("Location"), "/admin/2fa/verify");
  EXPECT_EQ(
      c.PostForm("/admin/login",
                 FormEncode({{"username", "alice"}, {"password", "alice-password-1"}}), "", from)
          .Header("Location"),
      "/admin/login?error=Trop+de+tentatives");
}

TEST(Console2FA, SwitchedOffGloballyNoCodeIsAsked) {
  ConsoleOptions o;
  o.Users = {{"alice", "alice-password-1", "super_admin", {}, {}, true, "JBSWY3DPEHPK3PXP"}};
  Console c(o);
  HttpResponse res = c.PostForm(
      "/admin/login", FormEncode({{"username", "alice"}, {"password", "alice-password-1"}}));
  EXPECT_EQ(res.Header("Location"), "/admin/");
  EXPECT_EQ(c.Get("/admin/", CookiePair(res)).Status, 200);
  // No role is required either: the user may switch it off.
  HttpResponse page = c.Get("/admin/security", CookiePair(res));
  EXPECT_TRUE(absl::StrContains(page.Body, "action=\"/admin/2fa/disable\"")) << page.Body;
}

TEST(Console2FA, RequiredRolesAndDisabling) {
  ConsoleOptions o = twoFAOn();
  o.RequiredRoles = {"ops"};
  o.Users = {{"alice", "alice-password-1"},
             {"olga", "olga-password-1", "ops", {"shop"}},
             {"dave", "dave-password-1", "dev", {"shop"}}};
  Console c(o);

  // A required role without a factor: signed in fully, sent to the setup, and kept there.
  HttpResponse res = c.PostForm(
      "/admin/login", FormEncode({{"username", "olga"}, {"password", "olga-password-1"}}));
  EXPECT_EQ(res.Header("Location"), "/admin/2fa/setup?required=true");
  const std::string olga = CookiePair(res);
  EXPECT_EQ(c.Get("/admin/", olga).Header("Location"), "/admin/2fa/setup?required=true");
  HttpResponse page = c.Get("/admin/security", olga);
  EXPECT_TRUE(absl::StrContains(page.Body, "obligatoire pour votre rôle")) << page.Body;
  EXPECT_TRUE(absl::StrContains(page.Body, "href=\"/admin/2fa/setup\""));
  const std::string olgaCSRF = c.CSRFToken(olga);
  res = c.PostForm("/admin/2fa/disable",
                   FormEncode({{"csrf_token", olgaCSRF}, {"password", "olga-password-1"}}), olga);
  EXPECT_EQ(res.Status, 403);
  EXPECT_EQ(res.Body, "2FA obligatoire pour votre rôle\n");

  // Enrolled: no disable form for a required role.
  Enrolment e = openSetup(c, olga);
  c.PostForm("/admin/2fa/setup", e.confirm(codeAt(e.secret)), olga);
  page = c.Get("/admin/security", olga);
  EXPECT_FALSE(absl::StrContains(page.Body, "action=\"/admin/2fa/disable\"")) << page.Body;
  EXPECT_TRUE(absl::StrContains(page.Body, "<strong>10</strong>")) << page.Body;

  // A role that is not required may disable, with the right password only.
  const Enrolment d = enrol(c, "dave", "dave-password-1");
  const std::string daveCSRF = c.CSRFToken(d.cookie);
  page = c.Get("/admin/security", d.cookie);
  EXPECT_TRUE(absl::StrContains(page.Body, "action=\"/admin/2fa/disable\"")) << page.Body;
  res = c.PostForm("/admin/2fa/disable",
                   FormEncode({{"csrf_token", daveCSRF}, {"password", "nope"}}), d.cookie);
  EXPECT_EQ(res.Header("Location"), "/admin/security?error=Mot+de+passe+incorrect");
  res = c.PostForm("/admin/2fa/disable", FormEncode({{"password", "dave-password-1"}}), d.cookie);
  EXPECT_EQ(res.Status, 403) << "no token, no change";
  EXPECT_TRUE(user(userFile(c), "dave").TwoFAEnabled);
  res =
      c.PostForm("/admin/2fa/disable",
                 FormEncode({{"csrf_token", daveCSRF}, {"password", "dave-password-1"}}), d.cookie);
  EXPECT_EQ(res.Header("Location"), "/admin/?flash=success&msg=2FA+d%C3%A9sactiv%C3%A9");
  const users::AdminUser dv = user(userFile(c), "dave");
  EXPECT_FALSE(dv.TwoFAEnabled);
  EXPECT_TRUE(dv.TwoFASecret.empty());
  EXPECT_TRUE(dv.BackupCodes.empty());
  EXPECT_FALSE(absl::StrContains(ReadFile(c.dir() / "secrets/admin_users.yaml"), d.secret));
  // Signing in again asks for no code.
  EXPECT_EQ(c.PostForm("/admin/login",
                       FormEncode({{"username", "dave"}, {"password", "dave-password-1"}}))
                .Header("Location"),
            "/admin/");
}

// While the role requires a second factor that is not set up, the session opens only the way
// to set it up and the way out; every other page sends to the setup, every panel is refused.
TEST(Console2FA, RequiredFactorNotSetUpOpensOnlyTheSetup) {
  ConsoleOptions o = twoFAOn();
  o.RequiredRoles = {"ops", "super_admin"};
  o.Users = {{"olga", "olga-password-1", "ops", {"shop"}},
             {"sam", "sam-password-1", "super_admin"},
             {"dave", "dave-password-1", "dev", {"shop"}}};
  o.LoginMax = 20;
  Console c(o);

  for (const char* who : {"olga", "sam"}) {
    SCOPED_TRACE(who);
    const std::string password = std::string(who) + "-password-1";
    const std::string cookie = login(c, who, password);
    ASSERT_FALSE(cookie.empty());
    const std::string csrf = c.CSRFToken(cookie);
    ASSERT_EQ(csrf.size(), 64u);
    const std::string token = FormEncode({{"csrf_token", csrf}});
    struct Case {
      const char* method;
      const char* path;
      int status;
      const char* answer;  // the Location of a 303, else the body
    };
    const Case cases[] = {
        // Open: the setup, the security page, the disabling (refused for the role), the files.
        {"GET", "/admin/2fa/setup", 200, ""},
        {"GET", "/admin/security", 200, ""},
        {"POST", "/admin/2fa/disable", 403, "2FA obligatoire pour votre rôle\n"},
        {"GET", "/admin/static/htmx.min.js", 200, ""},
        // Closed pages and actions: to the setup.
        {"GET", "/admin/", 303, "/admin/2fa/setup?required=true"},
        {"GET", "/admin/apps", 303, "/admin/2fa/setup?required=true"},
        {"GET", "/admin/apps/shop", 303, "/admin/2fa/setup?required=true"},
        {"GET", "/admin/apps/new", 303, "/admin/2fa/setup?required=true"},
        {"GET", "/admin/users", 303, "/admin/2fa/setup?required=true"},
        {"GET", "/admin/infra", 303, "/admin/2fa/setup?required=true"},
        {"GET", "/admin/infra/servers/7", 303, "/admin/2fa/setup?required=true"},
        {"POST", "/admin/apps/shop/scan", 303, "/admin/2fa/setup?required=true"},
        {"POST", "/admin/users/reset-2fa", 303, "/admin/2fa/setup?required=true"},
        {"POST", "/admin/infra/servers/new", 303, "/admin/2fa/setup?required=true"},
        // Closed panels.
        {"GET", "/admin/api/apps", 401, "Unauthorized\n"},
        {"GET", "/admin/api/services/health", 401, "Unauthorized\n"},
        {"GET", "/admin/api/cron/jobs", 401, "Unauthorized\n"},
        {"GET", "/admin/api/infra/status", 401, "Unauthorized\n"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.method) + " " + k.path);
      HttpResponse res = std::string(k.method) == "GET"
                             ? c.Get(k.path, cookie)
                             : c.PostForm(k.path, token + "&password=" + password, cookie);
      EXPECT_EQ(res.Status, k.status);
      if (k.status == 303) {
        EXPECT_EQ(res.Header("Location"), k.answer);
      } else if (*k.answer != 0) {
        EXPECT_EQ(res.Body, k.answer);
      }
    }
    // The setup page says why, and its way out signs out.
    HttpResponse setup = c.Get("/admin/2fa/setup", cookie);
    EXPECT_TRUE(absl::StrContains(setup.Body, "La 2FA est obligatoire pour votre rôle"))
        << setup.Body;
    EXPECT_TRUE(absl::StrContains(setup.Body, "action=\"/admin/logout\"")) << setup.Body;
    EXPECT_FALSE(absl::StrContains(setup.Body, "<a href=\"/admin/\">Annuler</a>"));
    // Signing out stays open.
    HttpResponse out = c.PostForm("/admin/logout", token, cookie);
    EXPECT_EQ(out.Header("Location"), "/admin/login");
    EXPECT_EQ(c.Get("/admin/security", cookie).Header("Location"), "/admin/login");
  }

  // Once set up, the console opens; a role that is not required never was closed.
  const Enrolment e = enrol(c, "olga", "olga-password-1");
  const Pending p = signInPending(c, "olga", "olga-password-1");
  const std::string full = CookiePair(postCode(c, p, codeAt(e.secret, 1)));
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(c.Get("/admin/", full).Status, 200);
  EXPECT_EQ(c.Get("/admin/api/apps", full).Status, 200);
  const std::string dave = login(c, "dave", "dave-password-1");
  EXPECT_EQ(c.Get("/admin/", dave).Status, 200);
  HttpResponse daveSetup = c.Get("/admin/2fa/setup", dave);
  EXPECT_TRUE(absl::StrContains(daveSetup.Body, "<a href=\"/admin/\">Annuler</a>"));
  EXPECT_FALSE(absl::StrContains(daveSetup.Body, "obligatoire pour votre rôle"));
}

TEST(Console2FA, DisablePasswordGoesThroughTheLimiter) {
  ConsoleOptions o = twoFAOn();
  o.LoginMax = 3;
  Console c(o);
  const Enrolment e = enrol(c, "alice", "alice-password-1", "127.0.0.7");
  const std::string csrf = c.CSRFToken(e.cookie);
  const std::string from = "127.0.0.3";
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(c.PostForm("/admin/2fa/disable",
                         FormEncode({{"csrf_token", csrf}, {"password", "guess"}}), e.cookie, from)
                  .Header("Location"),
              "/admin/security?error=Mot+de+passe+incorrect");
  }
  EXPECT_EQ(c.PostForm("/admin/2fa/disable",
                       FormEncode({{"csrf_token", csrf}, {"password", "alice-password-1"}}),
                       e.cookie, from)
                .Header("Location"),
            "/admin/security?error=Trop+de+tentatives");
  EXPECT_TRUE(user(userFile(c), "alice").TwoFAEnabled);
}

TEST(Console2FA, UsersPageAndReset) {
  TempDir logsDir;
  StandIn logs(logsDir / "logs.sock");
  ConsoleOptions o = twoFAOn();
  o.LogsSocket = logs.socketPath();
  o.Users = {{"alice", "alice-password-1"},
             {"bob", "bob-password-1", "app_admin", {"shop"}},
             {"jean & co", "jean-password-1", "app_admin", {"shop"}}};
  Console c(o);
  const Enrolment a = enrol(c, "alice", "alice-password-1");
  const Enrolment j = enrol(c, "jean & co", "jean-password-1");
  const std::string csrf = c.CSRFToken(a.cookie);

  // Not for app admins, neither the page nor the reset.
  const std::string bob = login(c, "bob", "bob-password-1");
  HttpResponse res = c.Get("/admin/users", bob);
  EXPECT_EQ(res.Status, 403);
  EXPECT_EQ(res.Body, "Forbidden\n");
  res = c.PostForm("/admin/users/reset-2fa",
                   FormEncode({{"csrf_token", c.CSRFToken(bob)}, {"username", "alice"}}), bob);
  EXPECT_EQ(res.Status, 403);
  EXPECT_TRUE(user(userFile(c), "alice").TwoFAEnabled);

  HttpResponse page = c.Get("/admin/users", a.cookie);
  ASSERT_EQ(page.Status, 200);
  EXPECT_TRUE(absl::StrContains(page.Body, "jean &amp; co")) << page.Body;
  EXPECT_TRUE(absl::StrContains(page.Body, "(10 codes de secours)"));
  EXPECT_TRUE(absl::StrContains(page.Body, "value=\"jean &amp; co\""));

  struct Case {
    std::string username;
    std::string location;
  };
  for (const Case& cs : std::vector<Case>{
           {"", "/admin/users?flash=error&msg=Username+manquant"},
           {"nobody", "/admin/users?flash=error&msg=Utilisateur+non+trouv%C3%A9"},
           {"jean & co",
            "/admin/users?flash=success&msg=2FA+r%C3%A9initialis%C3%A9+pour+jean+%26+co"},
       }) {
    res = c.PostForm("/admin/users/reset-2fa",
                     FormEncode({{"csrf_token", csrf}, {"username", cs.username}}), a.cookie);
    EXPECT_EQ(res.Header("Location"), cs.location) << cs.username;
  }
  EXPECT_TRUE(c.process().WaitForOutput("[admin] 2FA reset for user jean & co by alice", 60s));
  const users::AdminUser reset = user(userFile(c), "jean & co");
  EXPECT_FALSE(reset.TwoFAEnabled);
  EXPECT_TRUE(reset.TwoFASecret.empty());
  EXPECT_TRUE(reset.BackupCodes.empty());

  page =
      c.Get("/admin/users?flash=success&msg=2FA+r%C3%A9initialis%C3%A9+pour+jean+%26+co", a.cookie);
  // Once, in the green box under the heading, where it stays in sight.
  EXPECT_TRUE(absl::StrContains(page.Body,
                                "<div class=\"flash-box flash-box-success\" role=\"status\" "
                                "data-message><span class=\"message-text\">"
                                "2FA réinitialisé pour jean &amp; co</span></div>"))
      << page.Body;
  // Jean's row: disabled, a dash instead of the button; alice keeps hers.
  EXPECT_EQ(std::regex_search(page.Body, std::regex("value=\"jean &amp; co\"")), false);
  EXPECT_TRUE(absl::StrContains(page.Body, "value=\"alice\""));

  // The audit records of the flows above reached the logs service.
  EXPECT_TRUE(auditAction(logs, "2fa_enabled", "alice").is_object());
  EXPECT_TRUE(auditAction(logs, "2fa_enabled", "jean & co").is_object());
  protocol::Json record = auditAction(logs, "2fa_reset", "alice");
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["app_id"], "jean & co");
  EXPECT_EQ(record["details"]["target_user"], "jean & co");
  EXPECT_EQ(record["details"]["ip"], "127.0.0.1");
}

}  // namespace
}  // namespace trevik::testing
