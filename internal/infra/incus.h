// What the Incus client reports about one container, as read from "incus list --format json".
// The operations that run Incus are methods of SSHClient (ssh.h), written in incus.cc.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace trevik::infra {

struct IncusContainer {
  std::string Name;
  std::string State;              // Incus's status, lower-cased: "running", "stopped", …
  std::vector<std::string> IPv4;  // global addresses only
  std::vector<std::string> IPv6;
  std::string Type;
  int Snapshots = 0;
  std::string Location;
  std::string Image;      // config "image.description"; not part of the JSON form
  std::string CreatedAt;  // as Incus prints it
};

nlohmann::json ToJson(const IncusContainer& c);

// Parses the JSON array that "incus list --format json" prints; "null" is an empty list.
// Members that are missing or null read as empty; a member of the wrong type is an error.
absl::StatusOr<std::vector<IncusContainer>> ParseIncusList(absl::string_view json);

// `s` as one word for a POSIX shell: inside single quotes, each quote written as '\''.
std::string ShellQuote(absl::string_view s);

}  // namespace trevik::infra
