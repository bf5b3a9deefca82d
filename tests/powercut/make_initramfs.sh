#!/usr/bin/env bash
# make_initramfs.sh VORNSETUP OUT.cpio KERNEL_VERSION WORK
# The guest's initramfs: busybox, vornsetup with every library it links and
# the loader, the coreutils it may start (mv, rm, mkdir), the locale data -S
# reads, the phase watcher, and the modules of virtio disks, ext4, XFS and
# btrfs. Uncompressed: it boots faster under emulation.
set -euo pipefail
BIN=$1 OUT=$2 KVER=$3 WORK=$4
HERE=$(cd "$(dirname "$0")" && pwd)
R=$(mktemp -d "$WORK/initramfs.XXXXXX")
trap 'rm -rf "$R"' EXIT
same_path() { tar -C / -chf - "${@#/}" | tar -C "$R" -xf -; }
mkdir -p "$R"/{bin,usr/bin,dev,proc,sys,tmp,mnt,etc,opt/vorn,root}
cp /bin/busybox "$R/bin/busybox"
cp "$BIN" "$R/opt/vorn/vornsetup"
cc -O2 -static -o "$R/opt/vorn/phase_watch" "$HERE/phase_watch.c"
tools=()
for c in mv rm mkdir; do
  cp "$(command -v $c)" "$R/usr/bin/$c"
  tools+=("$(command -v $c)")
done
for b in "$BIN" "${tools[@]}"; do
  ldd "$b" | awk '/=>/ && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'
done | sort -u | while read -r lib; do same_path "$lib"; done
[ -e "$R/lib64/ld-linux-x86-64.so.2" ] || same_path /lib64/ld-linux-x86-64.so.2
same_path /usr/lib/locale/C.utf8 /usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache /usr/share/X11/locale
echo 'root:x:0:0:root:/root:/bin/sh' > "$R/etc/passwd"
echo 'root:x:0:' > "$R/etc/group"
# "GROUP PATH" per module, dependencies first: init loads "base" and the
# group of the file system it mounts
: > "$R/modules.list"
for m in base:crc32c_generic base:crc32c_intel base:virtio_pci base:virtio_blk \
         ext4:ext4 xfs:xfs btrfs:btrfs; do
  modprobe -S "$KVER" --show-depends "${m#*:}" | awk -v g="${m%%:*}" '$1 == "insmod" {print g, $2}'
done | awk '!seen[$0]++' | while read -r group ko; do
  same_path "$ko"
  echo "$group $ko" >> "$R/modules.list"
done
cp "$HERE/guest_init.sh" "$R/init"
chmod 755 "$R/init"
(cd "$R" && find . | cpio -o -H newc --quiet) > "$OUT"
