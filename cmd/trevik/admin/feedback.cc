#include "cmd/trevik/admin/feedback.h"

#include "cmd/trevik/admin/site.h"
#include "internal/web/url.h"

namespace trevik::admin {
namespace {

// The pages that read error= and info= rather than flash= and msg=.
bool readsErrorParam(std::string_view page) {
  return page == "/admin/login" || page == "/admin/2fa/verify" || page == "/admin/2fa/setup" ||
         page == "/admin/security";
}

const char* toneName(Tone tone) {
  switch (tone) {
    case Tone::kSuccess:
      return "success";
    case Tone::kInfo:
      return "info";
    case Tone::kError:
      break;
  }
  return "error";
}

}  // namespace

std::string NoticeTarget(std::string_view page, Tone tone, std::string_view text) {
  std::string target(page);
  if (readsErrorParam(page)) {
    target += tone == Tone::kError ? "?error=" : "?info=";
  } else {
    target += "?flash=";
    target += toneName(tone);
    target += "&msg=";
  }
  return target + web::QueryEscape(text);
}

void Notify(web::Response& w, std::string_view page, Tone tone, std::string_view text) {
  Redirect(w, NoticeTarget(page, tone, text));
}

void AddNotice(const web::Request& r, PageData& data, const std::string& typeKey) {
  const std::string error = r.Query("error");
  const std::string info = r.Query("info");
  if (!error.empty()) data["Error"] = error;
  if (!info.empty()) data["Info"] = info;
  const std::string flash = r.Query("flash");
  std::string text, tone;
  if (!flash.empty()) {
    data[typeKey] = flash;
    data["FlashMessage"] = r.Query("msg");
    // The toast's colour follows FlashType: the four the layout styles, none for any other
    // value, nor for pages that keep the type under Flash.
    const bool styled =
        flash == "success" || flash == "info" || flash == "warning" || flash == "error";
    data["FlashClass"] = typeKey == "FlashType" && styled ? flash : "";
    // Which box a page that keeps the message in sight shows for it.
    data["FlashSuccess"] = flash == "success";
    data["FlashError"] = flash == "error";
    text = r.Query("msg");
    tone = flash;
  } else if (!error.empty()) {
    text = error;
    tone = "error";
  } else if (!info.empty()) {
    text = info;
    tone = "info";
  }
  if (!text.empty()) {
    data["Notice"] = text;
    data["NoticeTone"] = tone;
    data["NoticeError"] = tone == "error";
  }
}

}  // namespace trevik::admin
