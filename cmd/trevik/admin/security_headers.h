// The browser-side defences every console answer carries: a content security policy that
// allows only the console's own origin (the pages have no inline script or style: both live
// in the embedded static files, so no nonce is needed), no framing, no base or plug-in
// elements, referrers kept to the console, and HSTS when the request reached a trusted proxy
// over TLS (the console itself speaks plain HTTP, so only that proxy knows).
#pragma once

#include <string_view>

#include "internal/web/client_ip.h"
#include "internal/web/http.h"

namespace trevik::admin {

// The policy sent with every answer.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "object-src 'none'";
inline constexpr std::string_view kStrictTransportSecurity = "max-age=31536000";

// Wraps a handler so that its answers carry the headers above. `trusted` must outlive it.
web::Handler SecurityHeadersMiddleware(const web::TrustedProxies& trusted, web::Handler next);

}  // namespace trevik::admin
