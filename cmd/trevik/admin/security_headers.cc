#include "cmd/trevik/admin/security_headers.h"

#include <string>

#include "absl/strings/ascii.h"

namespace trevik::admin {

web::Handler SecurityHeadersMiddleware(const web::TrustedProxies& trusted, web::Handler next) {
  return [&trusted, next](web::Request& r, web::Response& w) {
    w.SetHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
    w.SetHeader("X-Frame-Options", "DENY");
    w.SetHeader("Referrer-Policy", "same-origin");
    // Only a proxy we trust can tell us the browser used TLS; anyone else could claim it.
    // A chain of proxies lists one scheme each; the first is the browser's.
    std::string proto = r.Header("X-Forwarded-Proto");
    proto = proto.substr(0, proto.find(','));
    if (trusted.Contains(r.remoteAddr()) &&
        absl::AsciiStrToLower(absl::StripAsciiWhitespace(proto)) == "https") {
      w.SetHeader("Strict-Transport-Security", std::string(kStrictTransportSecurity));
    }
    next(r, w);
  };
}

}  // namespace trevik::admin
