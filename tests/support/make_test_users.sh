#!/usr/bin/env bash
# Makes the machine-wide things the test suites need, once, before any test
# that needs them runs (the ctest fixture "test_users" runs this first):
#   vorntest   the unprivileged user of tests/support/as_test_user.sh, for the
#              permission tests that root cannot feel;
#   vornfleet  the desktop user the Ansible playbook tests install as.
# The tests only look these up; none of them makes or changes a user, so a test
# stands on its own on a fresh machine and in parallel with the others.
# Idempotent and safe to run twice at once: the work happens under one lock,
# and a user that exists is left as it is. Not root: nothing can be made, and
# the tests that need a user skip themselves or ran as this user already.
#
# Usage: tests/support/make_test_users.sh
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: no test users to make"
  exit 0
fi
lock=/run/lock
[ -d "$lock" ] || lock=/tmp
exec 9>"$lock/vornsetup-test-users.lock"
flock 9

make_user() {  # NAME USERADD-ARGUMENT...
  local name="$1"
  shift
  if ! id -u "$name" >/dev/null 2>&1; then
    useradd "$@" "$name"
  fi
  id "$name"
}

make_user vorntest --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin
make_user vornfleet --no-create-home --shell /bin/sh
