#!/usr/bin/env bash
# Installs the Debian packages the power-cut test needs, only those missing.
# Uses sudo when not run as root.
set -euo pipefail
PACKAGES=(qemu-system-x86 linux-image-amd64 busybox-static xfsprogs btrfs-progs e2fsprogs cpio kmod
          build-essential python3)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=600 "${missing[@]}"
