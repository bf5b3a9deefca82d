#!/usr/bin/env bash
# Runs a test executable as an unprivileged user, for the tests of files and
# directories that permissions keep out of reach: permissions bind everyone but
# root, and CI runs as root. As root it creates the system user "vorntest" when
# there is none and runs a copy of the executable (the build tree may lie where
# that user cannot reach, such as under /root) through setpriv, with a private
# HOME and TMPDIR=/tmp. Anyone else ran those tests in the ordinary suite
# already: exit status 77, which ctest reports as skipped.
#
# Usage: tests/support/as_test_user.sh EXECUTABLE [ARGUMENT...]
set -euo pipefail
user=vorntest
exe="$1"
shift
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: these tests ran as $(id -un) in the ordinary suite"
  exit 77
fi
if ! id -u "$user" >/dev/null 2>&1; then
  # Two suites may get here at once; the second useradd then finds the user.
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    "$user" 2>/dev/null || id -u "$user" >/dev/null
fi
uid="$(id -u "$user")"
gid="$(id -g "$user")"
work="$(mktemp -d /tmp/vorn-as-user.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/"
chown -R "$uid:$gid" "$work"
status=0
(cd "$work" && HOME="$work" TMPDIR=/tmp \
  setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$work/$(basename "$exe")" "$@") ||
  status=$?
exit "$status"
