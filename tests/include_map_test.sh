#!/usr/bin/env bash
# The include check of STYLE.md's map: the tree passes it, and on a small tree of its own, each
# kind of edge is accepted or refused as the map says (so the check on the tree can fail).
#   include_map_test.sh <source dir>
set -uo pipefail
src=${1:?source dir}
check=$src/scripts/check-includes
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

out=$(python3 "$check" "$src" 2>&1) || fail "the tree has edges outside the map:"$'\n'"$out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src/STYLE.md" "$work/STYLE.md"

# One case a line: want (pass|fail), the file written, the header it includes, and for a
# refusal the text the check must print.
cases=(
  "pass|internal/web/router.cc|internal/base/status.h|"
  "pass|internal/web/router.cc|internal/web/http.h|"
  "pass|internal/infra/ssh_test.cc|tests/support/support.h|"
  "pass|internal/users/audit.cc|internal/auth/session.h|"
  "pass|tests/some_test.cc|cmd/trevik/db/conn.h|"
  "fail|internal/infra/ssh.cc|tests/support/support.h|internal/infra may not include tests/support"
  "fail|internal/auth/session.h|internal/users/config.h|internal/auth may not include internal/users"
  "fail|internal/web/router.cc|cmd/trevik/admin/server.h|internal/web may not include cmd/trevik/admin"
  "fail|internal/infra/actions.cc|internal/web/http.h|internal/infra may not include internal/web"
  "fail|internal/base/log.cc|internal/protocol/message.h|internal/base may not include internal/protocol"
  "fail|cmd/trevik/db/main.cc|cmd/trevik/cron/manager.h|cmd/trevik/db may not include cmd/trevik/cron"
  "fail|internal/newpkg/thing.cc|internal/base/status.h|module internal/newpkg is not in"
)
for c in "${cases[@]}"; do
  IFS='|' read -r want file header text <<<"$c"
  rm -rf "$work/internal" "$work/cmd" "$work/tests"
  mkdir -p "$work/$(dirname "$file")"
  printf '#include "%s"\n#include <string>\n#include "absl/strings/str_cat.h"\n' "$header" \
    >"$work/$file"
  out=$(python3 "$check" "$work" 2>&1)
  rc=$?
  if [ "$want" = pass ]; then
    [ $rc -eq 0 ] || fail "$file including $header was refused: $out"
  else
    [ $rc -eq 1 ] || fail "$file including $header: exit $rc, want 1: $out"
    [[ $out == *"$file:1: "* || $out == *"$file: "* ]] || fail "the refusal does not name $file: $out"
    [[ $out == *"$text"* ]] || fail "the refusal of $file does not say '$text': $out"
  fi
done

# The map itself must be there: without it the check refuses to run rather than passing.
printf '# no map here\n' >"$work/STYLE.md"
out=$(python3 "$check" "$work" 2>&1) && fail "a STYLE.md without the map passed"
[[ $out == *"no complete"*"include-map"* ]] || fail "a missing map is not reported: $out"

[ $failures -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "include map: tree and ${#cases[@]} cases as expected"
