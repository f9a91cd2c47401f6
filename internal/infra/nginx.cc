/*
 * Runs nginx and ls on a server through Exec to test the configuration, reload it and list the
 * sites. Failures come in two kinds: a command that could not be run gives Exec's status with a
 * prefix, while one that ran and exited non-zero gives a new error carrying its stderr. The
 * listing runs ls on two directories and joins the outputs by name in MergeNginxListings.
 */
#include "internal/infra/nginx.h"

#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "internal/base/status.h"
#include "internal/infra/ssh.h"

namespace trevik::infra {

namespace {

// Trimming and skipping blanks also removes the empty piece after the final newline:
// "blog\nshop\n" splits into three pieces and yields two names.
std::vector<std::string> listingLines(absl::string_view listing) {
  std::vector<std::string> out;
  for (absl::string_view line : absl::StrSplit(listing, '\n')) {
    line = absl::StripAsciiWhitespace(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace

std::vector<NginxSiteInfo> MergeNginxListings(absl::string_view available,
                                              absl::string_view enabled) {
  std::vector<std::string> enabledLines = listingLines(enabled);
  std::set<std::string, std::less<>> enabledSet(enabledLines.begin(), enabledLines.end());
  std::vector<NginxSiteInfo> sites;
  for (std::string& name : listingLines(available)) {
    // Skipped whether or not it is enabled.
    if (name == "default") continue;
    NginxSiteInfo site;
    // The lookup must come before the move on the next line, which leaves name without a
    // dependable value.
    site.Enabled = enabledSet.count(name) > 0;
    site.Name = std::move(name);
    sites.push_back(std::move(site));
  }
  return sites;
}

absl::Status SSHClient::TestNginxConfig(const base::Context& ctx) {
  absl::StatusOr<SSHResult> r = Exec(ctx, "nginx -t");
  if (!r.ok()) return base::Wrap(r.status(), "nginx test");
  if (r->ExitCode != 0) {
    // This code differs from the UnknownError of a failed reload, so a caller can tell a rejected
    // configuration from a reload that went wrong.
    return absl::FailedPreconditionError(absl::StrCat("nginx config invalid: ", r->Stderr));
  }
  return absl::OkStatus();
}

absl::Status SSHClient::ReloadNginx(const base::Context& ctx) {
  // A configuration that fails the test is never loaded: the running nginx keeps serving.
  if (absl::Status s = TestNginxConfig(ctx); !s.ok()) return s;
  // Uses the same context as the test before it, so both commands share one deadline.
  absl::StatusOr<SSHResult> r = Exec(ctx, "systemctl reload nginx");
  if (!r.ok()) return base::Wrap(r.status(), "nginx reload");
  if (r->ExitCode != 0) {
    return absl::UnknownError(absl::StrCat("nginx reload failed: ", r->Stderr));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<NginxSiteInfo>> SSHClient::ListNginxSites(const base::Context& ctx) {
  absl::StatusOr<SSHResult> avail = Exec(ctx, absl::StrCat("ls -1 ", kNginxSitesAvailable));
  if (!avail.ok()) return base::Wrap(avail.status(), "list sites-available");
  if (avail->ExitCode != 0) {
    return absl::UnknownError(absl::StrCat("list sites-available failed: ", avail->Stderr));
  }
  // A missing or unreadable sites-enabled only means that nothing is enabled.
  absl::StatusOr<SSHResult> enabled = Exec(ctx, absl::StrCat("ls -1 ", kNginxSitesEnabled));
  if (!enabled.ok()) return base::Wrap(enabled.status(), "list sites-enabled");
  return MergeNginxListings(avail->Stdout, enabled->Stdout);
}

}  // namespace trevik::infra
