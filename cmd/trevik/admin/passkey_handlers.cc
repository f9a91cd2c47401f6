// Passkeys (WebAuthn credentials) as a second factor beside TOTP and backup codes: enrolment
// and removal on the security page, and the sign-in with a key on the second-factor page.
//
// Each ceremony takes two requests. The first asks for the browser's options: a fresh
// challenge is handed to the session that asked (the ChallengeStore, one per session and
// ceremony) and sent with the user's keys. The page's script (static/passkeys.js) runs the
// browser's ceremony and posts its answer in an ordinary form, so a refusal comes back as the
// usual 303 with a French message. The second request takes the session's challenge out of
// the store whatever happens next, so a challenge serves once; every refusal is audited with
// its reason.
#include "absl/strings/strip.h"
#include "cmd/trevik/admin/feedback.h"
#include "cmd/trevik/admin/handlers.h"
#include "cmd/trevik/admin/middleware.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/users/credentials.h"

namespace trevik::admin {
namespace {

// A key's name as the user types it; longer names are refused rather than cut.
constexpr size_t kMaxPasskeyName = 64;
// What a browser's answer takes at most, decoded: client data is a short JSON text, an
// attestation object with attestation "none" holds authenticator data and a public key.
constexpr size_t kMaxClientData = 4096;
constexpr size_t kMaxAttestation = 8192;

std::string trimmed(const std::string& s) { return std::string(absl::StripAsciiWhitespace(s)); }

// A form field in base64url, decoded; nullopt when absent, not base64url, or over `limit`.
std::optional<std::string> binaryField(web::Request& r, const char* name, size_t limit) {
  std::optional<std::string> bytes = auth::DecodeBase64URL(r.PostFormValue(name));
  if (!bytes || bytes->empty() || bytes->size() > limit) return std::nullopt;
  return bytes;
}

// The number of UTF-8 characters of a text (its bytes that start a character).
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void sendJSON(web::Response& w, const protocol::Json& body) {
  // A challenge is for this answer only: no cache may keep it.
  w.SetHeader("Cache-Control", "no-store");
  w.Send(200, "application/json",
         body.dump(-1, ' ', false, protocol::Json::error_handler_t::replace));
}

void securityError(web::Response& w, std::string_view text) {
  Notify(w, "/admin/security", Tone::kError, text);
}

void verifyError(web::Response& w, std::string_view text) {
  Notify(w, "/admin/2fa/verify", Tone::kError, text);
}

}  // namespace

PasskeyHandlers::PasskeyHandlers(const Site& site, auth::SessionStore& sessions,
                                 users::UserFile& users, RateLimiter& limiter,
                                 users::AuditLogger& audit, auth::WebAuthnConfig webAuthn_,
                                 auth::ChallengeStore& challenges)
    : site_(site),
      sessions_(sessions),
      users_(users),
      limiter_(limiter),
      audit_(audit),
      webAuthn_(std::move(webAuthn_)),
      challenges_(challenges) {}

// --- enrolment and removal (security page) ---

void PasskeyHandlers::HandleOptions(web::Request& r, web::Response& w, const SignedIn& who) {
  absl::StatusOr<std::string> challenge =
      challenges_.Issue(who.Session.ID, auth::Ceremony::kCreate);
  if (!challenge.ok()) {
    TLOG("[admin] passkey challenge error: {}", challenge.status().message());
    web::Error(w, 503, "Trop de demandes en cours, réessayez dans un instant");
    return;
  }
  sendJSON(w, auth::CreationOptions(webAuthn_, *challenge, who.User.Username, who.User.Passkeys));
}

void PasskeyHandlers::HandleAdd(web::Request& r, web::Response& w, const SignedIn& who) {
  if (!r.ParseForm().ok()) {
    web::Error(w, 400, "Bad Request");
    return;
  }
  const std::string ip = site_.ClientIP(r);
  const std::string& username = who.User.Username;
  // Taken first, whatever the form holds: a refused answer spends its challenge too.
  absl::StatusOr<std::string> challenge = challenges_.Take(who.Session.ID, auth::Ceremony::kCreate);
  const std::string name = trimmed(r.PostFormValue("name"));
  auto refuse = [&](std::string_view reason, std::string_view text) {
    audit_.LogAction(username, "passkey_add_failed", "",
                     protocol::Json{{"ip", ip}, {"reason", reason}, {"name", name}});
    securityError(w, text);
  };
  if (name.empty()) {
    refuse("no_name", "Donnez un nom à la clé d'accès");
    return;
  }
  if (characters(name) > kMaxPasskeyName) {
    refuse("name_too_long", "Nom de clé trop long (64 caractères au plus)");
    return;
  }
  if (!challenge.ok()) {
    const auth::Refusal why = auth::RefusalOf(challenge.status());
    refuse(auth::RefusalReason(why), auth::RefusalText(why));
    return;
  }
  std::optional<std::string> clientData = binaryField(r, "client_data", kMaxClientData);
  std::optional<std::string> attestation = binaryField(r, "attestation_object", kMaxAttestation);
  if (!clientData || !attestation) {
    refuse(auth::RefusalReason(auth::Refusal::kMalformed),
           auth::RefusalText(auth::Refusal::kMalformed));
    return;
  }
  absl::StatusOr<auth::NewPasskey> key =
      auth::VerifyRegistration(webAuthn_, *challenge, {*clientData, *attestation});
  if (!key.ok()) {
    const auth::Refusal why = auth::RefusalOf(key.status());
    TLOG("[admin] passkey enrolment refused for {}: {}", username, key.status().message());
    refuse(auth::RefusalReason(why), auth::RefusalText(why));
    return;
  }
  bool duplicate = false;
  users::UserFile::UpdateResult saved = users_.Update(username, [&](users::AdminUser& u) {
    if (u.FindPasskey(key->CredentialID) != nullptr) {
      duplicate = true;
      return false;
    }
    u.Passkeys.push_back(auth::Passkey{key->CredentialID, key->PublicKey, key->SignCount, name,
                                       absl::Now(), std::nullopt});
    return true;
  });
  if (!saved.Found) {
    Redirect(w, "/admin/login");
    return;
  }
  if (duplicate) {
    refuse(auth::RefusalReason(auth::Refusal::kAlreadyEnrolled),
           auth::RefusalText(auth::Refusal::kAlreadyEnrolled));
    return;
  }
  if (!saved.Saved.ok()) {
    TLOG("[admin] save admin config error: {}", saved.Saved.message());
    web::Error(w, 500, "Erreur sauvegarde configuration");
    return;
  }
  audit_.LogAction(username, "passkey_added", "", protocol::Json{{"ip", ip}, {"name", name}});
  Notify(w, "/admin/security", Tone::kInfo, "Clé d'accès ajoutée\u00a0: " + name);
}

void PasskeyHandlers::HandleRemove(web::Request& r, web::Response& w, const SignedIn& who) {
  if (!r.ParseForm().ok()) {
    web::Error(w, 400, "Bad Request");
    return;
  }
  const std::string& username = who.User.Username;
  std::optional<std::string> id = auth::DecodeBase64URL(r.PostFormValue("credential_id"));
  const auth::Passkey* key = id ? who.User.FindPasskey(*id) : nullptr;
  if (key == nullptr) {
    securityError(w, auth::RefusalText(auth::Refusal::kUnknownKey));
    return;
  }
  // Removing the last factor of a role that requires one is disabling it.
  if (who.User.TwoFAMandatory(users_.twoFA()) && !who.User.TwoFAEnabled &&
      who.User.Passkeys.size() == 1) {
    securityError(w, "2FA obligatoire pour votre rôle");
    return;
  }
  // The password check of the disabling, under the login's limit.
  const std::string ip = site_.ClientIP(r);
  if (!limiter_.Allow(ip)) {
    securityError(w, "Trop de tentatives");
    return;
  }
  limiter_.Record(ip);
  if (!users::VerifyUserPassword(&who.User, r.PostFormValue("password"))) {
    securityError(w, "Mot de passe incorrect");
    return;
  }
  const std::string name = key->Name;
  bool removed = false;
  users::UserFile::UpdateResult saved = users_.Update(username, [&](users::AdminUser& u) {
    auto it = std::find_if(u.Passkeys.begin(), u.Passkeys.end(),
                           [&](const auth::Passkey& k) { return k.CredentialID == *id; });
    if (it == u.Passkeys.end()) return false;
    u.Passkeys.erase(it);
    removed = true;
    return true;
  });
  if (!saved.Found) {
    Redirect(w, "/admin/login");
    return;
  }
  if (!removed) {
    securityError(w, auth::RefusalText(auth::Refusal::kUnknownKey));
    return;
  }
  if (!saved.Saved.ok()) {
    TLOG("[admin] save admin config error: {}", saved.Saved.message());
    web::Error(w, 500, "Erreur sauvegarde configuration");
    return;
  }
  audit_.LogAction(username, "passkey_removed", "", protocol::Json{{"ip", ip}, {"name", name}});
  Notify(w, "/admin/security", Tone::kInfo, "Clé d'accès supprimée\u00a0: " + name);
}

// --- sign-in with a key (second-factor page) ---

void PasskeyHandlers::HandleSignInOptions(web::Request& r, web::Response& w) {
  auto session = sessions_.GetSessionFromRequest(CookieHeader(r));
  if (!session.ok() || !session->TwoFAPending) {
    web::Error(w, 401, "Unauthorized");
    return;
  }
  // A pending session has no CSRF middleware: the form field is checked here, as for codes.
  if (!r.ParseForm().ok() || !TokensEqual(r.PostFormValue("csrf_token"), session->CSRFToken)) {
    web::Error(w, 403, "Invalid CSRF token");
    return;
  }
  std::optional<users::AdminUser> user = users_.GetUser(session->Username);
  if (!user || user->Passkeys.empty()) {
    web::Error(w, 404, auth::RefusalText(auth::Refusal::kUnknownKey));
    return;
  }
  absl::StatusOr<std::string> challenge = challenges_.Issue(session->ID, auth::Ceremony::kGet);
  if (!challenge.ok()) {
    TLOG("[admin] passkey challenge error: {}", challenge.status().message());
    web::Error(w, 503, "Trop de demandes en cours, réessayez dans un instant");
    return;
  }
  sendJSON(w, auth::RequestOptions(webAuthn_, *challenge, user->Passkeys));
}

void PasskeyHandlers::HandleSignIn(web::Request& r, web::Response& w) {
  // A key attempt counts against the limit as a code attempt does.
  std::optional<PendingSignIn> signIn = OpenSecondFactor(r, w, site_, sessions_, users_, limiter_);
  if (!signIn) return;
  const auth::Session* session = &signIn->Session;
  const users::AdminUser* user = &signIn->User;
  const std::string& ip = signIn->IP;
  absl::StatusOr<std::string> challenge = challenges_.Take(session->ID, auth::Ceremony::kGet);

  auto refuse = [&](auth::Refusal why, std::string_view detail) {
    if (why == auth::Refusal::kCounterWentBack) {
      TLOG("[admin] passkey of {} refused, possibly cloned: {}", session->Username, detail);
    }
    audit_.LogAction(session->Username, "2fa_failed", "",
                     protocol::Json{{"ip", ip},
                                    {"use_backup", false},
                                    {"method", "passkey"},
                                    {"reason", auth::RefusalReason(why)}});
    verifyError(w, auth::RefusalText(why));
  };
  if (!challenge.ok()) {
    refuse(auth::RefusalOf(challenge.status()), base::SV(challenge.status().message()));
    return;
  }
  std::optional<std::string> id = auth::DecodeBase64URL(r.PostFormValue("credential_id"));
  std::optional<std::string> clientData = binaryField(r, "client_data", kMaxClientData);
  std::optional<std::string> authData = binaryField(r, "authenticator_data", kMaxAttestation);
  std::optional<std::string> signature = binaryField(r, "signature", kMaxAttestation);
  if (!id || !clientData || !authData || !signature) {
    refuse(auth::Refusal::kMalformed, "unreadable form fields");
    return;
  }
  const auth::Passkey* key = user->FindPasskey(*id);
  if (key == nullptr) {
    refuse(auth::Refusal::kUnknownKey, "credential not among the user's keys");
    return;
  }
  absl::StatusOr<uint32_t> count =
      auth::VerifyAssertion(webAuthn_, *challenge, *key, {*id, *clientData, *authData, *signature});
  if (!count.ok()) {
    refuse(auth::RefusalOf(count.status()), base::SV(count.status().message()));
    return;
  }
  // The counter is stored under the file's lock, checked again against what another sign-in
  // with the same key may have stored meanwhile; the key may also have been removed.
  auth::Refusal late = auth::Refusal::kNone;
  users::UserFile::UpdateResult saved = users_.Update(user->Username, [&](users::AdminUser& u) {
    auth::Passkey* stored = u.FindPasskey(*id);
    if (stored == nullptr) {
      late = auth::Refusal::kUnknownKey;
      return false;
    }
    if ((*count != 0 || stored->SignCount != 0) && *count <= stored->SignCount) {
      late = auth::Refusal::kCounterWentBack;
      return false;
    }
    stored->SignCount = *count;
    stored->LastUsedAt = absl::Now();
    return true;
  });
  if (!saved.Found) {
    Redirect(w, "/admin/login");
    return;
  }
  if (late != auth::Refusal::kNone) {
    refuse(late, "changed by another sign-in");
    return;
  }
  // The counter and last use stay in memory; the sign-in itself does not depend on the disk.
  if (!saved.Saved.ok()) TLOG("[admin] save admin config error: {}", saved.Saved.message());

  PassSecondFactor(w, sessions_, audit_, *signIn,
                   protocol::Json{{"ip", ip}, {"use_backup", false}, {"method", "passkey"}});
}

}  // namespace trevik::admin
