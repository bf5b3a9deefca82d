#!/usr/bin/env bash
# Runs a test executable as an unprivileged user, for the tests of files and
# directories that permissions keep out of reach: permissions bind everyone but
# root, and CI runs as root. As root it runs a copy of the executable (the
# build tree may lie where that user cannot reach, such as under /root) as the
# system user "vorntest" through setpriv, with a private HOME and TMPDIR=/tmp.
# The user is made beforehand by tests/support/make_test_users.sh (the ctest
# fixture "test_users"); this script only looks it up. Anyone else ran those
# tests in the ordinary suite already: exit status 77, which ctest reports as
# skipped.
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
  echo "there is no user $user: run tests/support/make_test_users.sh as root first" \
    "(ctest runs it as the fixture test_users)" >&2
  exit 1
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
