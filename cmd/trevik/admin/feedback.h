// How the console tells the next page how an action went: one redirect helper, one reader.
//
// An action answers with a 303 to a page that carries the message in its query string. Which
// form a page reads is the page's own, and Notify picks it from the target:
//   - the sign-in, code, setup and security pages read error=<text> (and the security page
//     info=<text>): "/admin/login?error=Trop+de+tentatives", "/admin/security?info=…";
//   - every other page reads flash=<success|error|info>&msg=<text>:
//     "/admin/users?flash=error&msg=Username+manquant".
// The text is query-encoded (a blank as "+", reserved and non-ASCII bytes percent-encoded), so
// any message, error texts of servers included, arrives unchanged.
//
// AddNotice copies whichever form the request carries into page data under one set of keys,
// which partials/flash.html shows; the keys the pages were described with stay set beside them
// (FlashType or Flash, FlashMessage, Error, Info).
#pragma once

#include <string>
#include <string_view>

#include "cmd/trevik/admin/templates.h"
#include "internal/web/http.h"

namespace trevik::admin {

enum class Tone { kSuccess, kInfo, kError };

// 303 to `page` (a path without query) with `text` in the form `page` reads.
void Notify(web::Response& w, std::string_view page, Tone tone, std::string_view text);
// The target Notify redirects to.
std::string NoticeTarget(std::string_view page, Tone tone, std::string_view text);

// The notice of the request's query string into `data`:
//   Notice (text), NoticeTone ("success", "info", "error"), NoticeError (true for errors);
//   and the described keys: FlashType (or `typeKey`) and FlashMessage from flash/msg, with
//   FlashClass (the toast's colour, FlashType pages only), FlashSuccess, FlashError; Error
//   and Info from error/info when present.
void AddNotice(const web::Request& r, PageData& data, const std::string& typeKey = "FlashType");

}  // namespace trevik::admin
