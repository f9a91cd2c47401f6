/*
 * Turns inventory records into JSON and points in time into the store's text and back. Writing
 * uses a single format with an offset, while reading tries a list of formats and falls back to the
 * zero time instead of reporting an error. The container and site forms embed the server form when
 * their pointer is set, and pass on the same zone.
 */
#include "internal/infra/models.h"

#include <array>

#include "absl/strings/match.h"
#include "absl/strings/string_view.h"

namespace trevik::infra {

// The zone changes only the text, not the instant, because the offset is written too. %E*S prints
// just the fraction digits needed: a quarter second gives "30.25", a full second "30".
std::string FormatDBTime(absl::Time t, absl::TimeZone zone) {
  return absl::FormatTime("%E4Y-%m-%d %H:%M:%E*S%Ez", t, zone);
}

absl::Time ParseDBTime(absl::string_view text) {
  // Most specific first, so an offset is never mistaken for trailing text.
  static constexpr std::array<const char*, 7> kFormats = {
      "%E4Y-%m-%d %H:%M:%E*S%Ez",
      "%E4Y-%m-%dT%H:%M:%E*S%Ez",
      "%E4Y-%m-%d %H:%M:%E*S",
      "%E4Y-%m-%dT%H:%M:%E*S",
      "%E4Y-%m-%d %H:%M",
      "%E4Y-%m-%dT%H:%M",
      "%E4Y-%m-%d",
  };
  // Without its "Z" the text has no offset and is read as UTC below, which is what "Z" means.
  if (absl::EndsWith(text, "Z")) text.remove_suffix(1);
  // ParseTime forgives surrounding blanks; stored texts never have them, so refuse them.
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return ZeroTime();
  for (const char* format : kFormats) {
    absl::Time t;
    // ParseTime must consume the whole text, so "2025-03-04 10:15" fails the four formats with
    // seconds and matches the fifth. UTC applies only where the format has no offset.
    if (absl::ParseTime(format, text, absl::UTCTimeZone(), &t, nullptr)) return t;
  }
  return ZeroTime();
}

namespace {

void PutIfNotEmpty(nlohmann::json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

nlohmann::json ToJson(const Server& s, absl::TimeZone zone) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["host"] = s.Host;
  PutIfNotEmpty(j, "vpn_ip", s.VpnIP);
  j["ssh_port"] = s.SSHPort;
  j["ssh_user"] = s.SSHUser;
  j["ssh_key_file"] = s.SSHKeyFile;
  j["has_incus"] = s.HasIncus;
  j["has_nginx"] = s.HasNginx;
  j["status"] = s.Status;
  j["created_at"] = base::FormatRFC3339Nano(s.CreatedAt, zone);
  j["updated_at"] = base::FormatRFC3339Nano(s.UpdatedAt, zone);
  return j;
}

nlohmann::json ToJson(const Container& c, absl::TimeZone zone) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = c.ID;
  j["server_id"] = c.ServerID;
  j["name"] = c.Name;
  j["incus_name"] = c.IncusName;
  // Unlike vpn_ip, the ip and image keys are present even when their text is empty.
  j["ip"] = c.IP;
  PutIfNotEmpty(j, "vpn_ip", c.VpnIP);
  j["image"] = c.Image;
  j["status"] = c.Status;
  j["created_at"] = base::FormatRFC3339Nano(c.CreatedAt, zone);
  j["updated_at"] = base::FormatRFC3339Nano(c.UpdatedAt, zone);
  if (c.Server) j["server"] = ToJson(*c.Server, zone);
  return j;
}

nlohmann::json ToJson(const NginxConfig& n, absl::TimeZone zone) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = n.ID;
  j["server_id"] = n.ServerID;
  j["domain"] = n.Domain;
  j["type"] = n.Type;
  PutIfNotEmpty(j, "template", n.Template);
  PutIfNotEmpty(j, "upstream", n.Upstream);
  j["ssl_enabled"] = n.SSLEnabled;
  PutIfNotEmpty(j, "config_content", n.ConfigContent);
  j["status"] = n.Status;
  j["created_at"] = base::FormatRFC3339Nano(n.CreatedAt, zone);
  j["updated_at"] = base::FormatRFC3339Nano(n.UpdatedAt, zone);
  if (n.Server) j["server"] = ToJson(*n.Server, zone);
  return j;
}

}  // namespace trevik::infra
