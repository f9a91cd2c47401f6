// Fuzz target: one text read by each YAML loader (app.yaml, a query file, schema.yaml,
// cron.yaml, admin_users.yaml) and by the bare reader. No input may crash, hang, recurse without
// bound or leak; aliases and nesting must stay within the reader's bounds. A document that reads
// must also write in the house form and read back to the same values (the writer's output is
// always readable and faithful), and a user file that loads must save and load again unchanged,
// as the console rewrites it whenever a second factor changes.
//
// The text "@SECRET@" in an input stands for the path of a session-secret file the target
// creates, so that seeds can name one and reach the user file's full load.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_replace.h"
#include "fuzz/check.h"
#include "internal/config/config.h"
#include "internal/config/queries.h"
#include "internal/config/schema.h"
#include "internal/config/yaml.h"
#include "internal/cron/cron_config.h"
#include "internal/cron/scheduler.h"
#include "internal/users/config.h"

namespace {

using trevik::config::YamlValue;

// Same kinds, same scalar texts, same items in order, same keys (in any order) with the same
// values. Walked with a stack: the documents come from the fuzzer.
bool Same(const YamlValue& a, const YamlValue& b) {
  std::vector<std::pair<const YamlValue*, const YamlValue*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x->Type != y->Type || x->Scalar != y->Scalar || x->Items.size() != y->Items.size() ||
        x->Entries.size() != y->Entries.size()) {
      return false;
    }
    for (size_t i = 0; i < x->Items.size(); ++i) stack.push_back({&x->Items[i], &y->Items[i]});
    auto byKey = [](const YamlValue& m) {
      std::vector<const YamlValue::Entry*> out;
      for (const auto& e : m.Entries) out.push_back(&e);
      std::sort(out.begin(), out.end(), [](auto* l, auto* r) { return l->Key < r->Key; });
      return out;
    };
    const auto xs = byKey(*x), ys = byKey(*y);
    for (size_t i = 0; i < xs.size(); ++i) {
      if (xs[i]->Key != ys[i]->Key) return false;
      stack.push_back({&xs[i]->Value, &ys[i]->Value});
    }
  }
  return true;
}

// A private directory holding the session secret and the user files written by this process,
// removed when it exits.
struct WorkDir {
  std::string path;
  WorkDir() {
    path = (std::filesystem::temp_directory_path() /
            ("trevik-yaml-fuzz-" + std::to_string(::getpid())))
               .string();
    std::filesystem::create_directories(path);
    std::ofstream(path + "/secret") << "  fuzz-session-secret\n";
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& workDir() {
  static const WorkDir dir;
  return dir.path;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// "" when both lists of users are the same, else the first difference.
std::string userDifference(const trevik::users::AdminConfig& a,
                           const trevik::users::AdminConfig& b) {
  if (a.Users.size() != b.Users.size()) return "number of users";
  for (size_t i = 0; i < a.Users.size(); ++i) {
    const auto &x = a.Users[i], &y = b.Users[i];
    const std::pair<const char*, bool> fields[] = {
        {"username", x.Username == y.Username},
        {"password_hash", x.PasswordHash == y.PasswordHash},
        {"role", x.Role == y.Role},
        {"email", x.Email == y.Email},
        {"apps", x.Apps == y.Apps},
        {"permissions", x.Permissions == y.Permissions},
        {"two_fa_enabled", x.TwoFAEnabled == y.TwoFAEnabled},
        {"two_fa_secret", x.TwoFASecret == y.TwoFASecret},
        {"backup_codes", x.BackupCodes == y.BackupCodes}};
    for (const auto& [name, same] : fields) {
      if (!same) return "users[" + std::to_string(i) + "]." + name;
    }
  }
  return "";
}

// admin_users.yaml: load, save, load again; both loads must agree on every setting and user.
void checkUserFile(const std::string& text) {
  using trevik::fuzz::Check;
  // The secret file is the operator's choice: one naming a device or a kernel file would only
  // make this process read without end.
  if (text.find("/dev") != std::string::npos || text.find("/proc") != std::string::npos ||
      text.find("/sys") != std::string::npos) {
    return;
  }
  const std::string dir = workDir();
  writeFile(dir + "/admin_users.yaml", absl::StrReplaceAll(text, {{"@SECRET@", dir + "/secret"}}));
  auto cfg = trevik::users::LoadAdminConfig(dir + "/admin_users.yaml");
  if (!cfg.ok()) return;
  Check(!cfg->Users.empty() && !cfg->Session.Secret.empty(), "a loaded user file is complete");
  Check(cfg->Session.MaxAge > 0 && cfg->RateLimit.LoginMax > 0 && cfg->RateLimit.LoginWindow > 0,
        "limits are positive after defaults");
  absl::Status saved = trevik::users::SaveAdminConfig(*cfg, dir + "/saved.yaml");
  Check(saved.ok(), "a loaded user file saves", saved.ToString());
  auto back = trevik::users::LoadAdminConfig(dir + "/saved.yaml");
  auto written = trevik::users::MarshalAdminConfig(*cfg);
  Check(back.ok(), "a saved user file loads", back.status().ToString() + "\n" + *written);
  const auto &x = *cfg, &y = *back;
  Check(x.Session.SecretFile == y.Session.SecretFile && x.Session.MaxAge == y.Session.MaxAge &&
            x.Session.CookieName == y.Session.CookieName && x.Session.Secret == y.Session.Secret &&
            x.RateLimit.LoginMax == y.RateLimit.LoginMax &&
            x.RateLimit.LoginWindow == y.RateLimit.LoginWindow &&
            x.TwoFA.Enabled == y.TwoFA.Enabled && x.TwoFA.IssuerName == y.TwoFA.IssuerName &&
            x.TwoFA.RequiredRoles == y.TwoFA.RequiredRoles,
        "settings survive a save", *written);
  const std::string diff = userDifference(x, y);
  Check(diff.empty(), "users survive a save", diff + "\n" + *written);
}

// cron.yaml: defaults applied, every enabled job's schedule parsed in the file's zone, and a
// schedule's next firing lies ahead of where the search started.
void checkCronFile(const std::string& text) {
  using trevik::fuzz::Check;
  auto cfg = trevik::cron::ParseCronConfig(text);
  if (!cfg.ok()) return;
  Check(!cfg->Timezone.empty() && cfg->Retry.MaxAttempts != 0 && !cfg->Retry.Delay.empty() &&
            cfg->HistoryDays != 0,
        "defaults are applied");
  auto problems = trevik::cron::ResolveSchedules(*cfg);
  for (const auto& p : problems) {
    Check(!p.Error.ok() && !cfg->Jobs.at(p.Job).Enabled, "a bad schedule disables its job");
  }
  const absl::Time from = absl::FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z
  for (const auto& [name, job] : cfg->Jobs) {
    if (!job.Enabled) continue;
    Check(job.schedule != nullptr, "an enabled job has a schedule", name);
    const absl::Time next = job.schedule->Next(from);
    Check(trevik::cron::IsZeroTime(next) || next > from, "the next firing lies ahead", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)trevik::config::ParseAppYAML(text);
  (void)trevik::config::ParseQueryFile(text);
  (void)trevik::config::ParseSchemaYAML(text);
  // Both read the same tree as the loaders above; reading it again is only worth its time
  // where the file's own keys appear.
  if (text.find("jobs") != std::string::npos || text.find("timezone") != std::string::npos) {
    checkCronFile(text);
  }
  if (text.find("users") != std::string::npos) checkUserFile(text);

  absl::StatusOr<YamlValue> doc = YamlValue::Parse(text);
  if (!doc.ok()) return 0;
  (void)trevik::config::YamlToJson(*doc);
  const std::string written = trevik::config::EmitYaml(*doc);
  absl::StatusOr<YamlValue> back = YamlValue::Parse(written);
  if (!back.ok()) {
    std::fprintf(stderr, "written form does not read: %s\n---\n%s---\n",
                 std::string(back.status().message()).c_str(), written.c_str());
    std::abort();
  }
  if (!Same(*doc, *back)) {
    std::fprintf(stderr, "written form reads back differently\n---\n%s---\n", written.c_str());
    std::abort();
  }
  return 0;
}
