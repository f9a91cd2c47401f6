// Fuzz target: the console's session cookie, read from a Cookie header as a browser (or an
// attacker) sends it.
//   - Without the secret nobody forges a session: a header the fuzzer wrote alone never
//     signs in, and every refusal is one of the four known answers.
//   - A header carrying a real session's cookie signs in as exactly that session when the
//     cookie is the first of its name, whatever surrounds it; a modified value never does.
//   - The Set-Cookie value handed to the browser, sent back as a Cookie header, signs in.
//   - The HTTP layer's own cookie reader returns a value that occurs in the header.
// Input: mode byte, then header text (or: text before NUL text after, around a real cookie).
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/check.h"
#include "internal/auth/session.h"
#include "internal/web/http.h"

namespace {

using trevik::fuzz::Check;

struct Fixture {
  std::unique_ptr<trevik::auth::SessionStore> store;
  trevik::auth::Session session;
  std::string cookie;  // name=value of the stored session
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    trevik::auth::SessionConfig cfg;
    cfg.Secret = "fuzz-session-secret";
    cfg.CookieName = "trevik_admin_sid";
    cfg.MaxAge = 86400 * 365;
    fx->store = std::make_unique<trevik::auth::SessionStore>(cfg);
    fx->session = *fx->store->Create("alice", "super_admin", "127.0.0.1", "fuzz");
    fx->cookie = cfg.CookieName + "=" + fx->store->CookieValue(fx->session.ID);
    return fx;
  }();
  return *f;
}

bool knownRefusal(const absl::Status& s) {
  const std::string m(s.message());
  return m == "no session cookie" || m == "invalid cookie format" ||
         m == "invalid cookie signature" || m == "session not found or expired";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& fx = fixture();
  const uint8_t mode = data[0] % 3;
  const std::vector<std::string> parts = trevik::fuzz::Fields(data + 1, size - 1, 1);

  if (mode == 0) {
    // The fuzzer's header alone: never a session.
    const std::string header = parts[0] + (parts[1].empty() ? "" : "; " + parts[1]);
    auto s = fx.store->GetSessionFromRequest(header);
    Check(!s.ok(), "a header without the real cookie signs nobody in", header);
    Check(knownRefusal(s.status()), "refusals are the known ones", s.status().ToString());
  } else if (mode == 1) {
    // A real cookie between the fuzzer's texts.
    const std::string header = parts[0] + "; " + fx.cookie + "; " + parts[1];
    auto s = fx.store->GetSessionFromRequest(header);
    if (s.ok()) {
      Check(s->ID == fx.session.ID && s->Username == "alice", "the cookie's session is found",
            header);
    } else {
      Check(knownRefusal(s.status()), "refusals are the known ones", s.status().ToString());
      // Only an earlier cookie of the same name can hide the real one.
      Check(parts[0].find("trevik_admin_sid") != std::string::npos,
            "a real cookie after unrelated ones signs in", header);
    }
  } else {
    // The real cookie's value changed by the fuzzer's bytes: refused unless unchanged.
    std::string value = fx.store->CookieValue(fx.session.ID);
    const std::string& edit = parts[0];
    for (size_t i = 0; i + 1 < edit.size(); i += 2) {
      value[static_cast<unsigned char>(edit[i]) % value.size()] = edit[i + 1];
    }
    auto s = fx.store->GetSessionFromRequest("trevik_admin_sid=" + value);
    const bool same = value == fx.store->CookieValue(fx.session.ID);
    Check(s.ok() == same, same ? "the real cookie signs in" : "a changed cookie never signs in",
          value);
  }

  // The browser's round trip: Set-Cookie's first piece sent back signs in.
  const std::string set = fx.store->SetCookie(fx.session);
  auto back = fx.store->GetSessionFromRequest(set.substr(0, set.find(';')));
  Check(back.ok() && back->ID == fx.session.ID, "the Set-Cookie value signs in", set);

  // The HTTP layer's reader on the same text.
  httplib::Request raw;
  raw.headers.emplace("Cookie", parts[0]);
  raw.headers.emplace("Cookie", parts[1]);
  trevik::web::Request r(raw, {});
  for (const std::string& name : {std::string("trevik_admin_sid"), parts[1].substr(0, 8)}) {
    if (auto v = r.Cookie(name)) {
      Check(parts[0].find(*v) != std::string::npos || parts[1].find(*v) != std::string::npos,
            "a cookie's value comes from a header", *v);
    }
  }
  return 0;
}
