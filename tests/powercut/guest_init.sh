#!/bin/busybox sh
# /init of the power-cut guest. The kernel command line says what to do:
#   pc.mode=setup|install|recover   pc.fs=ext4|xfs|btrfs   pc.mopts=OPTIONS
#   pc.data=vdX (the file system under test)   pc.io=vdY (a raw disk: a tar
#   archive read by setup, written by recover)   pc.state=vdZ (optional: the
#   state directory on a disk of its own, ext4)   pc.after=hang|sync
#   pc.spare=1 (one more anonymous device taken before the mounts, as a boot
#   that numbers its devices anew may do)
# HOME is /mnt/home/u, the template directory /mnt/home/u/tmplts, the kit in
# /mnt/kit.
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
export PATH=/usr/bin:/bin
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mode=; fs=ext4; mopts=defaults; after=hang; data=vda; io=vdb; state=; spare=
for a in $(cat /proc/cmdline); do
  case "$a" in
    pc.mode=*) mode=${a#pc.mode=} ;;
    pc.fs=*) fs=${a#pc.fs=} ;;
    pc.mopts=*) mopts=${a#pc.mopts=} ;;
    pc.after=*) after=${a#pc.after=} ;;
    pc.data=*) data=${a#pc.data=} ;;
    pc.io=*) io=${a#pc.io=} ;;
    pc.state=*) state=${a#pc.state=} ;;
    pc.spare=*) spare=${a#pc.spare=} ;;
  esac
done
while read -r group module; do
  if [ "$group" = base ] || [ "$group" = "$fs" ] || { [ -n "$state" ] && [ "$group" = ext4 ]; }; then
    insmod "$module" 2>/dev/null
  fi
done < /modules.list
now() { cut -d' ' -f1 /proc/uptime; }
halt_now() { sync; poweroff -f; }
fail() { echo "PC-FAIL $*"; halt_now; }
# the disks appear shortly after the modules are loaded
for d in $data $io $state; do
  n=0
  while [ ! -b /dev/$d ]; do
    n=$((n + 1)); [ $n -gt 100 ] && fail "no /dev/$d"
    sleep 0.1
  done
done
[ -n "$spare" ] && { mkdir -p /spare; mount -t tmpfs spare /spare; }
mount -t "$fs" -o "$mopts" /dev/$data /mnt || fail "mount /dev/$data"
U=/mnt/home/u
T=$U/tmplts
S=$U/.local/state
if [ -n "$state" ]; then
  mkdir -p $S
  mount -t ext4 /dev/$state $S || fail "mount /dev/$state"
fi
echo "PC-DEVICES $(stat -c '%d' /mnt) $(stat -c '%d' $S 2>/dev/null)"
export HOME=$U TMPDIR=/tmp LANG=C.UTF-8
umask 022

case "$mode" in
setup)
  # the tree, the kit, the installer's own folder of the state directory and
  # the launcher file's folder (so that the watcher can watch them from the
  # start)
  tar -xf /dev/$io -C /mnt || fail "tar"
  mkdir -p $S/vornsetup $U/.Vorn/vornstart && chmod 700 $S/vornsetup
  sync
  [ -n "$state" ] && { umount $S || fail "umount state"; }
  umount /mnt && echo "PC-SETUP-OK"
  halt_now ;;
install)
  cd /mnt/kit || fail "no kit"
  if [ -d "$T/d00" ]; then place="$T/d00"; name=; else place=$U; name=tmplts; fi
  # returns once its watches are in place, and goes on watching
  /opt/vorn/phase_watch $S/vornsetup $U/.Vorn/vornstart "$place" $name || fail "phase_watch"
  echo "PC-START $(now)"
  /opt/vorn/vornsetup usecwd -S --template-dir "$T" 2>/tmp/err
  rc=$?
  echo "PC-DONE rc=$rc $(now)"
  sed 's/^/PC-ERR /' /tmp/err
  if [ "$after" = sync ]; then
    sync
    [ -n "$state" ] && umount $S
    umount /mnt && echo "PC-UMOUNT-OK"
    halt_now
  fi
  # no sync: the host cuts the power
  while :; do sleep 1000; done ;;
recover)
  O=/tmp/out
  mkdir -p $O
  find $S -exec stat -c '%F|%s|%a|%n' {} + > $O/state-before 2>&1
  cd /
  echo "PC-RECOVER $(now)"
  # a start without a kit anywhere: it undoes or finishes what the cut left
  /opt/vorn/vornsetup -S --template-dir "$T" 2> $O/recover.err
  echo $? > $O/recover.rc
  echo "PC-RECOVERED rc=$(cat $O/recover.rc) $(now)"
  sed 's/^/PC-ERR /' $O/recover.err
  : > $O/stat
  : > $O/sha
  if [ -e "$T" ]; then
    (cd "$T" && find . -exec stat -c '%F|%s|%a|%Y|%n' {} + > $O/stat && find . -type f -exec sha256sum {} + > $O/sha)
  fi
  L=$U/.Vorn/vornstart/vornstart.cfg
  [ -f $L ] && cp $L $O/launcher.cfg
  find $U/.Vorn -exec stat -c '%F|%s|%a|%n' {} + > $O/launcher-dir 2>&1
  find $S -exec stat -c '%F|%s|%a|%n' {} + > $O/state 2>&1
  find /mnt $S -name '.vorn*' > $O/stray 2>&1
  ok=ok
  [ -n "$state" ] && { umount $S || ok=failed; }
  umount /mnt || ok=failed
  echo $ok > $O/umount
  tar -cf /dev/$io -C /tmp out && sync && echo "PC-OUT-OK"
  halt_now ;;
*)
  fail "mode '$mode'" ;;
esac
