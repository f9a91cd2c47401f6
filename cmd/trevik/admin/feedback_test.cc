// Notify sends every described message redirect byte for byte as the described target, and
// AddNotice reads both forms back.
#include "cmd/trevik/admin/feedback.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "cmd/trevik/admin/site.h"

namespace trevik::admin {
namespace {

// Drives the notice helpers without a server, on httplib objects filled in memory. The first test
// sends each message twice, once through Notify and once as a plain Redirect to the target written
// out by hand, and wants identical Location headers. The second goes the other way: it puts such
// targets into a request and compares all the page data AddNotice produces. Both are tables, so a
// new message or page form is one more row.
std::string locationOf(const std::function<void(web::Response&)>& answer) {
  httplib::Response res;
  web::Response w(res);
  answer(w);
  EXPECT_EQ(res.status, 303);
  return res.get_header_value("Location");
}

// The written-out targets hold raw accented letters while NoticeTarget percent-encodes them, so
// the two sides agree only if Redirect escapes non-ASCII bytes and leaves existing "%XX" sequences
// alone. A change to either encoder shows up here.
TEST(Feedback, EveryDescribedTargetIsSentAsWritten) {
  struct Case {
    const char* page;
    Tone tone;
    std::string text;
    const char* described;  // the target as the console's pages are described with it
  };
  // The rows cover both query forms: the sign-in, second-factor and security pages with error= or
  // info=, the others with flash= and msg=. On /admin/security the tone alone picks the key, so
  // kInfo gives info= and kError gives error=.
  const Case cases[] = {
      {"/admin/login", Tone::kError, "Trop de tentatives", "/admin/login?error=Trop+de+tentatives"},
      {"/admin/login", Tone::kError, "Formulaire invalide",
       "/admin/login?error=Formulaire+invalide"},
      {"/admin/login", Tone::kError, "Identifiants incorrects",
       "/admin/login?error=Identifiants+incorrects"},
      {"/admin/login", Tone::kError, "Erreur serveur", "/admin/login?error=Erreur+serveur"},
      {"/admin/2fa/verify", Tone::kError, "Trop de tentatives",
       "/admin/2fa/verify?error=Trop+de+tentatives"},
      {"/admin/2fa/verify", Tone::kError, "Formulaire invalide",
       "/admin/2fa/verify?error=Formulaire+invalide"},
      {"/admin/2fa/verify", Tone::kError, "Token CSRF invalide",
       "/admin/2fa/verify?error=Token+CSRF+invalide"},
      {"/admin/2fa/verify", Tone::kError, "Code invalide", "/admin/2fa/verify?error=Code+invalide"},
      {"/admin/2fa/setup", Tone::kError, "Formulaire invalide",
       "/admin/2fa/setup?error=Formulaire+invalide"},
      {"/admin/2fa/setup", Tone::kError, "Token CSRF invalide",
       "/admin/2fa/setup?error=Token+CSRF+invalide"},
      {"/admin/2fa/setup", Tone::kError, "Code invalide", "/admin/2fa/setup?error=Code+invalide"},
      {"/admin/security", Tone::kInfo, "2FA déjà activé", "/admin/security?info=2FA+déjà+activé"},
      {"/admin/security", Tone::kError, "Mot de passe incorrect",
       "/admin/security?error=Mot+de+passe+incorrect"},
      {"/admin/", Tone::kSuccess, "2FA activé avec succès",
       "/admin/?flash=success&msg=2FA+activé+avec+succès"},
      {"/admin/", Tone::kSuccess, "2FA désactivé", "/admin/?flash=success&msg=2FA+désactivé"},
      {"/admin/users", Tone::kError, "Username manquant",
       "/admin/users?flash=error&msg=Username+manquant"},
      {"/admin/users", Tone::kError, "Utilisateur non trouvé",
       "/admin/users?flash=error&msg=Utilisateur+non+trouvé"},
      {"/admin/users", Tone::kError, "Erreur sauvegarde",
       "/admin/users?flash=error&msg=Erreur+sauvegarde"},
      {"/admin/infra", Tone::kSuccess, "Serveur créé",
       "/admin/infra?flash=success&msg=Serveur+créé"},
      {"/admin/infra", Tone::kSuccess, "Serveur supprimé",
       "/admin/infra?flash=success&msg=Serveur+supprimé"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.described);
    const std::string sent =
        locationOf([&](web::Response& w) { Notify(w, k.page, k.tone, k.text); });
    // The expected target takes the same route through Redirect as the real one, so what Redirect
    // does to a URL cancels out and only the target itself is compared.
    const std::string described = locationOf([&](web::Response& w) { Redirect(w, k.described); });
    EXPECT_EQ(sent, described);
  }
  // A text with reserved characters arrives whole in msg.
  EXPECT_EQ(NoticeTarget("/admin/users", Tone::kSuccess, "2FA réinitialisé pour a&b c"),
            "/admin/users?flash=success&msg=2FA+r%C3%A9initialis%C3%A9+pour+a%26b+c");
  // Calling NoticeTarget directly pins its own output, with no Redirect in between to even out
  // differences: ":" must come out as "%3A" and "=" as "%3D", or the text could be split as
  // further parameters.
  EXPECT_EQ(NoticeTarget("/admin/apps/shop", Tone::kError, "Erreur scan: x=1"),
            "/admin/apps/shop?flash=error&msg=Erreur+scan%3A+x%3D1");
}

// `typeKey` varies because some pages keep the type under Flash; the FlashClass expected for them
// is empty even for a styled tone such as error.
TEST(Feedback, AddNoticeReadsEitherForm) {
  struct Case {
    const char* target;
    const char* typeKey;
    PageData want;
  };
  // Each `want` lists the full set of keys, so the error= and info= rows also prove that no Flash
  // key appears, and the last row that a request without a notice adds nothing.
  const Case cases[] = {
      {"/admin/?flash=success&msg=Fait",
       "FlashType",
       {{"FlashType", "success"},
        {"FlashMessage", "Fait"},
        {"FlashClass", "success"},
        {"FlashSuccess", true},
        {"FlashError", false},
        {"Notice", "Fait"},
        {"NoticeTone", "success"},
        {"NoticeError", false}}},
      // The pages that keep the type under Flash get no toast colour.
      {"/admin/infra?flash=error&msg=Non",
       "Flash",
       {{"Flash", "error"},
        {"FlashMessage", "Non"},
        {"FlashClass", ""},
        {"FlashSuccess", false},
        {"FlashError", true},
        {"Notice", "Non"},
        {"NoticeTone", "error"},
        {"NoticeError", true}}},
      {"/admin/login?error=Code+invalide",
       "FlashType",
       {{"Error", "Code invalide"},
        {"Notice", "Code invalide"},
        {"NoticeTone", "error"},
        {"NoticeError", true}}},
      {"/admin/security?info=D%C3%A9j%C3%A0",
       "FlashType",
       {{"Info", "Déjà"}, {"Notice", "Déjà"}, {"NoticeTone", "info"}, {"NoticeError", false}}},
      {"/admin/", "FlashType", PageData::object()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    httplib::Request raw;
    raw.method = "GET";
    raw.target = k.target;
    // Without a "?" find gives npos and substr keeps the whole target, which is what the plain
    // "/admin/" row needs.
    raw.path = raw.target.substr(0, raw.target.find('?'));
    web::Request r(raw, {});
    // It must start as an empty object: a default JSON value is null, which would not equal the
    // empty object wanted by the last row, where AddNotice writes nothing.
    PageData data = PageData::object();
    AddNotice(r, data, k.typeKey);
    // Whole objects are compared, so a surplus key fails just as a missing or wrong one does, and
    // the dump shows what was really set.
    EXPECT_EQ(data, k.want) << data.dump();
  }
}

}  // namespace
}  // namespace trevik::admin
