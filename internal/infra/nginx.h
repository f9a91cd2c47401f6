// One nginx site of a server, as listed from its sites-available and sites-enabled
// directories. The operations that drive nginx are methods of SSHClient (ssh.h), written in
// nginx.cc.
#pragma once

#include <string>
#include <vector>

#include "absl/strings/string_view.h"

namespace trevik::infra {

inline constexpr absl::string_view kNginxSitesAvailable = "/etc/nginx/sites-available";
inline constexpr absl::string_view kNginxSitesEnabled = "/etc/nginx/sites-enabled";

struct NginxSiteInfo {
  std::string Name;      // file name in sites-available
  bool Enabled = false;  // an entry of the same name exists in sites-enabled
  // Not filled by the listing, which does not read the site files.
  std::string Config;
  bool HasSSL = false;
  std::vector<std::string> Domains;
  std::string Upstream;
};

// Builds the site list from the two directory listings ("ls -1" output): every available
// name except "default", enabled when the enabled listing holds exactly that name.
std::vector<NginxSiteInfo> MergeNginxListings(absl::string_view available,
                                              absl::string_view enabled);

}  // namespace trevik::infra
