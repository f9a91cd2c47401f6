/*
 * Runs incus commands on a server over SSH and turns the JSON of its container list into
 * IncusContainer values. The SSHClient methods go through Exec and check two things in turn: that
 * the command ran, then that it exited with 0. For a listing, the output then goes to
 * ParseIncusList, which reads each element through small typed lookups. Errors travel up as
 * statuses, and one malformed element fails the whole list, so callers never get a partial one.
 */
#include "internal/infra/incus.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "internal/base/status.h"
#include "internal/infra/ssh.h"

namespace trevik::infra {

namespace {

using Json = nlohmann::json;

// Member lookups that treat "missing" and null alike and refuse a member of another type,
// as a typed decoder of the Incus output would.
absl::Status typeError(absl::string_view where, absl::string_view want, const Json& got) {
  // For a numeric status this reads "cannot read status: want string, got number".
  return absl::InvalidArgumentError(
      absl::StrCat("cannot read ", where, ": want ", want, ", got ", got.type_name()));
}

// The pointer returned points into `obj` and is valid only as long as that document lives.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent member leaves `out` as it was, so the caller's initial value serves as the default.
absl::Status getString(const Json& obj, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return absl::OkStatus();
  if (!v->is_string()) return typeError(key, "string", *v);
  out = v->get<std::string>();
  return absl::OkStatus();
}

// Absence is a success with `out` null, so callers check the status first and then the pointer.
absl::Status getObject(const Json& obj, const char* key, const Json*& out) {
  out = member(obj, key);
  if (out != nullptr && !out->is_object()) return typeError(key, "object", *out);
  return absl::OkStatus();
}

absl::Status readAddresses(const Json& state, IncusContainer& c) {
  const Json* network = nullptr;
  // One return serves both cases: without network data `s` is OK and the container simply has no
  // addresses.
  if (absl::Status s = getObject(state, "network", network); !s.ok() || network == nullptr) {
    return s;
  }
  // The JSON library keeps object members sorted by key, so addresses are collected by interface
  // name and not in the order Incus printed them: those of "docker0" come before those of "eth0".
  for (const auto& [iface, info] : network->items()) {
    if (info.is_null()) continue;
    if (!info.is_object()) return typeError("state.network." + iface, "object", info);
    const Json* addrs = member(info, "addresses");
    if (addrs == nullptr) continue;
    if (!addrs->is_array()) return typeError("addresses", "array", *addrs);
    for (const Json& a : *addrs) {
      if (a.is_null()) continue;
      if (!a.is_object()) return typeError("address", "object", a);
      // Declared inside the loop so that a member missing from one address is empty and not left
      // over from the previous one.
      std::string address, family, scope;
      if (absl::Status s = getString(a, "address", address); !s.ok()) return s;
      if (absl::Status s = getString(a, "family", family); !s.ok()) return s;
      if (absl::Status s = getString(a, "scope", scope); !s.ok()) return s;
      // Drops loopback and link-local addresses. The types were checked before this, so a
      // malformed address fails the list even if its scope would have skipped it.
      if (scope != "global") continue;
      if (family == "inet") c.IPv4.push_back(address);
      if (family == "inet6") c.IPv6.push_back(address);
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<IncusContainer> readContainer(const Json& j) {
  IncusContainer c;
  // A null element becomes an empty container and is not dropped, so the result has as many
  // entries as the array.
  if (j.is_null()) return c;
  if (!j.is_object()) return typeError("container", "object", j);
  for (auto [key, field] :
       {std::pair{"name", &c.Name}, std::pair{"status", &c.State}, std::pair{"type", &c.Type},
        std::pair{"location", &c.Location}, std::pair{"created_at", &c.CreatedAt}}) {
    if (absl::Status s = getString(j, key, *field); !s.ok()) return s;
  }
  // Lower case is the form the rest of the program sees: "Running" becomes "running".
  c.State = absl::AsciiStrToLower(c.State);
  const Json* config = nullptr;
  if (absl::Status s = getObject(j, "config", config); !s.ok()) return s;
  if (config != nullptr) {
    // The dot belongs to the key: this is one flat entry of "config", not a nested object.
    if (absl::Status s = getString(*config, "image.description", c.Image); !s.ok()) return s;
  }
  const Json* state = nullptr;
  if (absl::Status s = getObject(j, "state", state); !s.ok()) return s;
  if (state != nullptr) {
    if (absl::Status s = readAddresses(*state, c); !s.ok()) return s;
  }
  if (const Json* snaps = member(j, "snapshots"); snaps != nullptr) {
    if (!snaps->is_array()) return typeError("snapshots", "array", *snaps);
    c.Snapshots = static_cast<int>(snaps->size());
  }
  return c;
}

}  // namespace

// Image is left out of this form. A container without addresses gives empty arrays, not null.
nlohmann::json ToJson(const IncusContainer& c) {
  return Json{{"name", c.Name},         {"state", c.State},         {"ipv4", c.IPv4},
              {"ipv6", c.IPv6},         {"type", c.Type},           {"snapshots", c.Snapshots},
              {"location", c.Location}, {"created_at", c.CreatedAt}};
}

absl::StatusOr<std::vector<IncusContainer>> ParseIncusList(absl::string_view text) {
  // Without exceptions a syntax error yields a discarded value and no reason, hence the second
  // parse below.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Parse again with exceptions for the parser's own account of what is wrong.
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::exception& e) {
      return absl::InvalidArgumentError(e.what());
    }
    return absl::InvalidArgumentError("invalid JSON");
  }
  std::vector<IncusContainer> out;
  // A JSON null counts as an empty list; any other value that is not an array is an error.
  if (doc.is_null()) return out;
  if (!doc.is_array()) return typeError("container list", "array", doc);
  out.reserve(doc.size());
  for (const Json& item : doc) {
    absl::StatusOr<IncusContainer> c = readContainer(item);
    if (!c.ok()) return c.status();
    out.push_back(*std::move(c));
  }
  return out;
}

// Wraps `s` in single quotes, where the shell interprets nothing. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty text gives
// '', still one argument.
std::string ShellQuote(absl::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += "'";
  return out;
}

absl::StatusOr<std::vector<IncusContainer>> SSHClient::ListIncusContainers(
    const base::Context& ctx) {
  absl::StatusOr<SSHResult> r = Exec(ctx, "incus list --format json");
  if (!r.ok()) return base::Wrap(r.status(), "incus list");
  // Exec succeeds even when the remote command fails, so the exit code needs its own check; the
  // reason is then in Stderr.
  if (r->ExitCode != 0) {
    return absl::UnknownError(absl::StrCat("incus list failed: ", r->Stderr));
  }
  absl::StatusOr<std::vector<IncusContainer>> list = ParseIncusList(r->Stdout);
  if (!list.ok()) return base::Wrap(list.status(), "parse incus json");
  return list;
}

// `verb` goes into the command line unquoted and must stay a fixed word from the callers below.
// The name is quoted for the shell but appears plain in the error message.
absl::Status SSHClient::incusAction(const base::Context& ctx, const char* verb,
                                    const std::string& name) {
  absl::StatusOr<SSHResult> r = Exec(ctx, absl::StrCat("incus ", verb, " ", ShellQuote(name)));
  if (!r.ok()) return base::Wrap(r.status(), absl::StrCat("incus ", verb));
  if (r->ExitCode != 0) {
    return absl::UnknownError(absl::StrFormat("incus %s %s failed: %s", verb, name, r->Stderr));
  }
  return absl::OkStatus();
}

absl::Status SSHClient::StartIncusContainer(const base::Context& ctx, const std::string& name) {
  return incusAction(ctx, "start", name);
}

absl::Status SSHClient::StopIncusContainer(const base::Context& ctx, const std::string& name) {
  return incusAction(ctx, "stop", name);
}

absl::Status SSHClient::RestartIncusContainer(const base::Context& ctx, const std::string& name) {
  return incusAction(ctx, "restart", name);
}

}  // namespace trevik::infra
