#!/usr/bin/env bash
# Makes the machine-wide things the test suites need, once, before any test
# that needs them runs (the ctest fixture "test_users" runs this first):
#   vorntest   the unprivileged user of tests/support/as_test_user.sh, for the
#              permission tests that root cannot feel;
#   vornfleet  the desktop user the Ansible playbook tests install as;
#   vorndesk1..vorndesk5, vornadmin
#              the desktop users and the administrator of the playbook tests
#              over ssh: each desktop user logs in by key, and vornadmin
#              becomes each of them through sudo without a password (and
#              nobody else: the rule names them). Their password field is "*"
#              (no password, but not a locked account, which sshd refuses a
#              key login to without PAM); /run/sshd is sshd's own
#              privilege-separation directory, which the tests' sshd needs.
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

for i in 1 2 3 4 5; do
  make_user "vorndesk$i" --no-create-home --shell /bin/sh --password '*'
done
make_user vornadmin --no-create-home --shell /bin/sh --password '*'
if command -v visudo >/dev/null; then
  rule=/etc/sudoers.d/vornsetup-tests
  if [ ! -e "$rule" ]; then
    tmp="$(mktemp)"
    echo 'vornadmin ALL=(vorndesk1,vorndesk2,vorndesk3,vorndesk4,vorndesk5) NOPASSWD: ALL' >"$tmp"
    chmod 0440 "$tmp"
    visudo -cqf "$tmp"
    mv "$tmp" "$rule"
  fi
fi
install -d -m 0755 /run/sshd
