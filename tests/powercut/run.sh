#!/usr/bin/env bash
# The power-cut test: vornsetup -S installs in a qemu guest whose power is cut
# at chosen instants; the next boot recovers, and the template directory must
# be exactly as before or exactly as after, with nothing of the run left.
#
#   tests/powercut/run.sh             the short version (what CI runs)
#   tests/powercut/run.sh full        every configuration, 20 cuts each
#   tests/powercut/run.sh CUTS CONFIGS   e.g. 40 ext4,xfs-first
#
# Needs root (mkfs and fsck of image files, the packages). Environment:
# VORN_BUILD (default build/ of this checkout: vornsetup, vornkit),
# POWERCUT_WORK (default /tmp/vorn-powercut), POWERCUT_JOBS (guests at once,
# default half the cores), POWERCUT_SEED, POWERCUT_ACCEL (qemu's accelerator:
# TCG by default; "-enable-kvm -cpu host" where KVM boots a stock kernel),
# POWERCUT_KEEP=1 (keep every image). Images of cuts that passed are removed;
# those of a failed cut stay in the run's folder with their consoles.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${VORN_BUILD:-$ROOT/build}" && pwd)
case "${1:-short}" in
  short) CUTS=8; CONFIGS=ext4,xfs,btrfs-commit1,ext4-first,ext4-renumbered,ext4-apart; MEASURE=1 ;;
  full) CUTS=20; CONFIGS=all; MEASURE=2 ;;
  *) CUTS=$1; CONFIGS=${2:-all}; MEASURE=2 ;;
esac
bash "$HERE/install_deps.sh"
for f in vornsetup vornkit; do
  [ -x "$BUILD/$f" ] || { echo "no $BUILD/$f: build first (tools/build.sh)" >&2; exit 1; }
done
KERNEL=$(ls /boot/vmlinuz-* | sort -V | tail -1)
mkdir -p "${POWERCUT_WORK:-/tmp/vorn-powercut}"
WORK=$(mktemp -d "${POWERCUT_WORK:-/tmp/vorn-powercut}/run-$(date +%Y%m%d-%H%M%S)-XXXX")
echo "power-cut test: $CUTS cuts per configuration, work folder $WORK"
python3 "$HERE/make_trees.py" "$WORK/trees"
stage=$WORK/stage
mkdir -p "$stage/home/u" "$stage/kit"
"$BUILD/vornkit" pack "$WORK/trees/new" -o "$stage/kit/vornx8.efd" >/dev/null
tar -cf "$WORK/trees/setup-first.tar" -C "$stage" home kit
cp -a "$WORK/trees/old" "$stage/home/u/tmplts"
tar -cf "$WORK/trees/setup-update.tar" -C "$stage" home kit
rm -rf "$stage"
"$HERE/make_initramfs.sh" "$BUILD/vornsetup" "$WORK/initramfs.cpio" "${KERNEL#/boot/vmlinuz-}" "$WORK"
[ "$CONFIGS" = all ] && CONFIGS=$(python3 -c "import sys; sys.path.insert(0, '$HERE'); import powercut; print(','.join(powercut.FULL))")
status=0
python3 "$HERE/powercut.py" --kernel "$KERNEL" --initrd "$WORK/initramfs.cpio" --trees "$WORK/trees" \
  --work "$WORK" --configs "$CONFIGS" --cuts "$CUTS" --measure "$MEASURE" \
  --jobs "${POWERCUT_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}" --seed "${POWERCUT_SEED:-1}" \
  --accel "${POWERCUT_ACCEL:--accel tcg,thread=multi -cpu max}" ${POWERCUT_KEEP:+--keep} || status=$?
rm -rf "$WORK/trees" "$WORK/initramfs.cpio" "$WORK/blank.img"
[ $status -eq 0 ] && find "$WORK" -name '*.img' -delete
echo "results: $WORK/summary.md"
exit $status
