#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, and only
# those that are missing. Uses sudo when not run as root.
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config
  libgtk2.0-dev zlib1g-dev libisal-dev libssl-dev uthash-dev libgtest-dev
  xvfb xdotool x11-utils imagemagick xdg-utils openbox wmctrl locales
  fonts-dejavu-core fonts-noto-core
  python3 zip unzip time gnuplot-nox stress-ng
  gpg gpgv gpg-agent
  ansible-core openssh-server openssh-client sudo
  ansible-lint yamllint
  clang-14 libclang-rt-14-dev clang-format
  libgtk-4-dev weston
  at-spi2-core libatk-adaptor libgail-common python3-pyatspi gir1.2-atspi-2.0 dbus dbus-daemon
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
# openssh-server's package scripts start the system's ssh service; the tests
# start an sshd of their own and need none (in a container or a chroot a
# started daemon would outlive the install). Where no policy says otherwise,
# service starts are refused for the length of this install, the standard
# way (invoke-rc.d's policy-rc.d, status 101).
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 0755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
# Another install may hold the package lock (two checkouts set up at once):
# wait for it rather than fail.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=600 "${missing[@]}"
