// Creating a tenant app from the console's form: the app's directory under the configuration
// root, its two secret files in the secrets directory and a first app.yaml without routes.
//
// An app that exists already in any form (its directory, a registry entry, either secret
// file) is refused and nothing is touched; the app's directory is claimed with one
// non-recursive mkdir, so of two simultaneous creations of one name exactly one proceeds.
// Secrets are created with mode 0600 from their first byte and never replace a file. When a
// later step fails, only what this call created is removed again.
//
// Thread-safe: no state; concurrent calls for different names are independent, and for one
// name the directory claim decides.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/config/config.h"

namespace trevik::provision {

// The token lifetimes the form offers; an empty one means the registry's default.
inline constexpr const char* kTokenLifetimes[] = {"1h", "12h", "24h", "168h", "720h"};

// What the form asks for. Everything but the password is trimmed; the password is kept
// exactly as sent.
struct NewApp {
  std::string Name;
  std::string Version;
  std::string BasePath;
  std::vector<std::string> Hosts;
  std::string DBHost;
  std::string DBPort;
  std::string DBUser;
  std::string DBName;
  std::string DBPassword;
  std::string JWTExpiry;
};

// The longest name a new app may have. Its longest file name, the token secret's while it is
// written (<name>_jwt_secret.tmp-XXXXXX), must fit in a directory entry of 255 bytes.
inline constexpr size_t kMaxAppName = 255 - (sizeof("_jwt_secret.tmp-XXXXXX") - 1);

// Reads the form fields into a NewApp and checks it, in the order the form's answers are
// given: required fields, the name's form, the database fields, then each value on its own.
// Every failure is InvalidArgument with the French text to show the user.
absl::StatusOr<NewApp> NewAppFromForm(const std::map<std::string, std::string>& form);
// The checks of NewAppFromForm on an already built NewApp.
absl::Status ValidateNewApp(const NewApp& app);

// The app.yaml text of a new app, naming the two secret files.
std::string NewAppYAML(const NewApp& app, const std::string& passwordFile,
                       const std::string& secretFile);

// Writes <configRoot>/apps/<name>/ (0755, missing parents created), <secretsDir>/<name>_db_pass
// and <secretsDir>/<name>_jwt_secret (0600) and app.yaml (0644). `registry`, when given, is
// consulted for an app of that name. Errors: InvalidArgument from ValidateNewApp,
// AlreadyExists "Application déjà existante", or "mkdir app: ...", "generate jwt secret: ...",
// "write db password: ...", "write jwt secret: ...", "write app.yaml: ...".
absl::Status CreateApp(const std::string& configRoot, const std::string& secretsDir,
                       const NewApp& app, const config::Registry* registry);

}  // namespace trevik::provision
