// The session settings of the console's user file, as SessionStore needs them. They live here,
// below the user file's reader (internal/users), so the session store depends on no console
// code; the reader fills one in from admin_users.yaml. A plain record with no locking.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::auth {

struct SessionConfig {
  std::string SecretFile;
  int64_t MaxAge = 3600;  // seconds
  std::string CookieName = "trevik_admin_sid";
  // The content of SecretFile, trimmed. Never read from nor written to the user file.
  std::string Secret;
};

}  // namespace trevik::auth
