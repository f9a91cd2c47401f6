// Fuzz target: query strings and URL-encoded form bodies, as the console's handlers read them.
//   - Decoding is faithful: every decoded pair, escaped again with QueryEscape and joined,
//     decodes to the same pairs in the same order.
//   - A refusal names a malformed escape or the ambiguous ';' separator, and happens exactly
//     when the text holds one.
//   - A request reads its form the way it says: body values for a URL-encoded body only,
//     FormValue preferring the body, the query string otherwise; ParseForm answers the same
//     twice.
// Input: query NUL body NUL content type.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "fuzz/check.h"
#include "internal/web/http.h"
#include "internal/web/url.h"

namespace {

using trevik::fuzz::Check;
using trevik::web::Values;

bool isHex(char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); }

// Whether a text must be refused: a '%' without two hex digits, or a ';' inside a piece.
bool malformed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ';') return true;
    if (s[i] == '%' && !(i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]))) {
      return true;
    }
  }
  return false;
}

std::string encode(const Values& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += trevik::web::QueryEscape(k) + "=" + trevik::web::QueryEscape(v);
  }
  return out;
}

void checkDecoding(const std::string& text) {
  absl::StatusOr<Values> v = trevik::web::ParseQuery(text);
  Check(v.ok() != malformed(text), "refused exactly when malformed", text);
  if (!v.ok()) {
    const std::string m(v.status().message());
    Check(m.starts_with("invalid URL escape \"%") || m == "invalid semicolon separator in query",
          "a refusal names its cause", std::string(m));
    return;
  }
  const std::string again = encode(*v);
  absl::StatusOr<Values> back = trevik::web::ParseQuery(again);
  Check(back.ok() && *back == *v, "escaped pairs decode to the same pairs", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> f = trevik::fuzz::Fields(data, size, 2);
  const std::string &query = f[0], &body = f[1], &type = f[2];
  checkDecoding(query);
  checkDecoding(body);

  httplib::Request raw;
  raw.method = "POST";
  raw.path = "/admin/apps/new";
  raw.target = raw.path + "?" + query;
  raw.body = body;
  raw.headers.emplace("Content-Type", type);
  trevik::web::Request r(raw, {});
  const absl::Status first = r.ParseForm();
  Check(r.ParseForm() == first, "ParseForm answers the same twice");
  const bool urlencoded =
      absl::StartsWith(absl::AsciiStrToLower(type), "application/x-www-form-urlencoded");
  // A '#' in the target starts a fragment, which is no part of the query.
  auto q = trevik::web::ParseQuery(query.substr(0, query.find('#')));
  auto b = trevik::web::ParseQuery(body);
  Check(first.ok() == (q.ok() && (!urlencoded || b.ok())), "ParseForm fails on a bad part",
        first.ToString());
  if (!first.ok()) return 0;
  // Every name of either part, looked up through the request.
  std::vector<std::string> names;
  for (const auto& kv : *q) names.push_back(kv.first);
  if (b.ok()) {
    for (const auto& kv : *b) names.push_back(kv.first);
  }
  for (const std::string& name : names) {
    const bool inBody = urlencoded && trevik::web::HasValue(*b, name);
    const std::string want =
        inBody ? trevik::web::FirstValue(*b, name) : trevik::web::FirstValue(*q, name);
    Check(r.FormValue(name) == want, "FormValue prefers the body, else the query", name);
    Check(r.PostFormValue(name) == (inBody ? want : ""), "PostFormValue reads the body only", name);
    Check(r.Query(name) == trevik::web::FirstValue(*q, name), "Query reads the query only", name);
  }
  return 0;
}
