// trevik-infra-add-server: adds one managed server to the console's inventory file, as the
// console's new-server form does (status "unknown" until its first SSH test). For scripts that
// prepare a console before it starts, such as the local runner's demo server; the file may
// also be in use by a running console (SQLite waits on a locked file).
#include <charconv>
#include <iostream>
#include <string>

#include "internal/base/options.h"
#include "internal/infra/store.h"

namespace {

// true/false options; anything else is a usage error.
bool flag(const std::string& name, const std::string& value, bool& out) {
  if (value != "true" && value != "false") {
    std::cerr << "-" << name << " takes true or false\n";
    return false;
  }
  out = value == "true";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = trevik::base::ParseOptions(
      "trevik-infra-add-server", argc, argv,
      {{"infra-db", "/data/infra.db", "Infrastructure SQLite database path"},
       {"name", "", "Unique name of the server"},
       {"host", "", "IP address or host name for SSH"},
       {"vpn-ip", "", "WireGuard address (optional)"},
       {"ssh-port", "22", "SSH port, 1 to 65535"},
       {"ssh-user", "root", "SSH login"},
       {"ssh-key-file", "", "Private key file on the console's machine"},
       {"incus", "false", "true: the server runs Incus containers"},
       {"nginx", "false", "true: the server runs nginx"}});
  trevik::infra::Server s;
  s.Name = opt["name"];
  s.Host = opt["host"];
  s.VpnIP = opt["vpn-ip"];
  s.SSHUser = opt["ssh-user"];
  s.SSHKeyFile = opt["ssh-key-file"];
  if (s.Name.empty() || s.Host.empty()) {
    std::cerr << "-name and -host are required\n";
    return 2;
  }
  const std::string& port = opt["ssh-port"];
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), s.SSHPort);
  if (ec != std::errc() || end != port.data() + port.size() || s.SSHPort < 1 || s.SSHPort > 65535) {
    std::cerr << "-ssh-port takes a number from 1 to 65535\n";
    return 2;
  }
  if (!flag("incus", opt["incus"], s.HasIncus) || !flag("nginx", opt["nginx"], s.HasNginx)) {
    return 2;
  }

  auto store = trevik::infra::Store::Open(opt["infra-db"]);
  if (!store.ok()) {
    std::cerr << store.status().message() << "\n";
    return 1;
  }
  if (absl::Status st = (*store)->CreateServer(s); !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  std::cerr << "added server " << s.Name << " (id " << s.ID << ") to " << opt["infra-db"] << "\n";
  return 0;
}
