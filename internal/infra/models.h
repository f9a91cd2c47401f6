// The records of the infrastructure inventory (servers, Incus containers, nginx sites),
// their status values, their JSON forms and the text forms of their points in time.
// Plain values: copy them freely; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "internal/base/time_format.h"

namespace trevik::infra {

// The store accepts any text; these are the values the system writes.
using ServerStatus = std::string;
inline constexpr absl::string_view kServerUnknown = "unknown";
inline constexpr absl::string_view kServerOnline = "online";
inline constexpr absl::string_view kServerOffline = "offline";

using ContainerStatus = std::string;
inline constexpr absl::string_view kContainerUnknown = "unknown";
inline constexpr absl::string_view kContainerRunning = "running";
inline constexpr absl::string_view kContainerStopped = "stopped";

using NginxConfigStatus = std::string;
inline constexpr absl::string_view kNginxActive = "active";
inline constexpr absl::string_view kNginxInactive = "inactive";
inline constexpr absl::string_view kNginxError = "error";

using NginxConfigType = std::string;
inline constexpr absl::string_view kNginxProxy = "proxy";

// The zero point in time (0001-01-01 00:00:00 UTC): what an unreadable timestamp reads as.
using base::IsZeroTime;
using base::ZeroTime;

struct Server {
  int64_t ID = 0;
  std::string Name;
  std::string Host;  // IP address or host name used for SSH
  std::string VpnIP;
  int SSHPort = 22;
  std::string SSHUser = "root";
  std::string SSHKeyFile;  // private key file on the console's machine
  bool HasIncus = false;
  bool HasNginx = false;
  ServerStatus Status = std::string(kServerUnknown);
  absl::Time CreatedAt = ZeroTime();
  absl::Time UpdatedAt = ZeroTime();
};

struct Container {
  int64_t ID = 0;
  int64_t ServerID = 0;
  std::string Name;       // display name
  std::string IncusName;  // the container's name in Incus
  std::string IP;
  std::string VpnIP;
  std::string Image;
  ContainerStatus Status = std::string(kContainerUnknown);
  absl::Time CreatedAt = ZeroTime();
  absl::Time UpdatedAt = ZeroTime();
  std::shared_ptr<::trevik::infra::Server> Server;  // JSON "server"; never filled by the store
};

struct NginxConfig {
  int64_t ID = 0;
  int64_t ServerID = 0;
  std::string Domain;
  NginxConfigType Type = std::string(kNginxProxy);
  std::string Template;
  std::string Upstream;
  bool SSLEnabled = true;
  std::string ConfigContent;
  NginxConfigStatus Status = std::string(kNginxInactive);
  absl::Time CreatedAt = ZeroTime();
  absl::Time UpdatedAt = ZeroTime();
  std::shared_ptr<::trevik::infra::Server> Server;  // JSON "server"; never filled by the store
};

// JSON forms: empty optional texts are left out, points in time are RFC 3339 texts.
// Times are printed in `zone` (the process's local zone unless told otherwise).
nlohmann::json ToJson(const Server& s, absl::TimeZone zone = absl::LocalTimeZone());
nlohmann::json ToJson(const Container& c, absl::TimeZone zone = absl::LocalTimeZone());
nlohmann::json ToJson(const NginxConfig& n, absl::TimeZone zone = absl::LocalTimeZone());

// The text the store writes: 2025-03-04 10:15:30.25+01:00 (blank between date and time).
std::string FormatDBTime(absl::Time t, absl::TimeZone zone);

// Reads every form the store may meet: with a blank or a "T", with or without fraction,
// seconds or offset (none means UTC), a trailing "Z", or a date alone. Anything else is
// the zero time.
absl::Time ParseDBTime(absl::string_view text);

}  // namespace trevik::infra
