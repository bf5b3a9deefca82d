#!/usr/bin/env bash
# Packs examples/ into a demo kit next to the built wizard and starts the
# wizard on it. Without a display the wizard runs silently (-S) in a virtual X
# server, and the script prints where the templates went and what the
# launcher configuration says afterwards. Arguments go to the wizard (-Lde ...).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
# The wizard built with the trace of what its window shows, which this
# script follows; it installs as the shipped one does.
wizard="$BUILD_DIR/vornsetup-seams"
packer="$BUILD_DIR/vornkit"
kit="$BUILD_DIR/vornx8.efd"

for tool in "$wizard" "$packer"; do
  if [ ! -x "$tool" ]; then
    echo "demo: $tool is not built (run tools/build.sh first)." >&2
    exit 1
  fi
done

# English and German name their own document; the Russian description names
# none, so Finish opens the English one.
"$packer" pack examples -o "$kit" \
  --desc en "Ledger templates" "Vorn Demo" "readme.htm" \
  --desc de "Buchhaltungsvorlagen" "Vorn Demo" "readme_de.htm" \
  --desc ru "Шаблоны учёта" "Vorn Demo" "" \
  --desc uk "Шаблони обліку" "Vorn Demo" ""
echo "demo: kit $kit made from examples/"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$wizard" "$@"
fi

# ---- no display: a virtual X server and a silent run ----
work="$(mktemp -d "${TMPDIR:-/tmp}/vorndemo.XXXXXX")"
xvfb_pid=""
wizard_pid=""
cleanup() {
  if [ -n "$wizard_pid" ] && kill -0 "$wizard_pid" 2>/dev/null; then kill "$wizard_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then display=":$n"; break; fi
      if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
      sleep 0.1
    done
    if [ -n "$display" ]; then break; fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
done
if [ -z "$display" ]; then
  echo "demo: no display and no virtual X server could be started." >&2
  exit 1
fi
echo "demo: no display; running the wizard silently on the virtual display $display"

trace="$work/trace"
: >"$trace"
DISPLAY="$display" VORNSETUP_TRACE="$trace" "$wizard" -S "$@" &
wizard_pid=$!

# Silent mode still shows message boxes and waits for OK. Nobody can press it
# here, so a box is reported and the run ended.
status="running"
for _ in $(seq 1200); do  # at most two minutes
  if ! kill -0 "$wizard_pid" 2>/dev/null; then status="ended"; break; fi
  if grep -q '^msgbox ' "$trace"; then
    sleep 1
    if kill -0 "$wizard_pid" 2>/dev/null; then status="msgbox"; break; fi
  fi
  sleep 0.1
done
if [ "$status" != "ended" ]; then
  kill "$wizard_pid" 2>/dev/null || true
fi
wait "$wizard_pid" 2>/dev/null || true
wizard_pid=""

if grep -q '^msgbox ' "$trace"; then
  echo "demo: the wizard showed a message box:"
  grep '^msgbox ' "$trace" | sed 's/^msgbox 0x[0-9a-f]* /  /'
fi
case "$status" in
  msgbox) echo "demo: nobody can answer it without a display; the run was ended." ;;
  running) echo "demo: the wizard did not finish within two minutes; the run was ended." ;;
esac
final="$(grep "^page " "$trace" | tail -n 1 | sed "s/^page //" || true)"
if [ -n "$final" ]; then echo "demo: last page shown: $final"; fi

home="${HOME:-}"
shown=0
for cfg in "$home/.Vorn/vornstart/vornstart.cfg" "$home/.Vorn/vornstartt/vornstart.cfg"; do
  if [ -f "$cfg" ]; then
    echo "demo: launcher configuration $cfg:"
    sed 's/^/  /' "$cfg"
    shown=1
  fi
done
if [ "$shown" -eq 0 ]; then echo "demo: no launcher configuration under $home/.Vorn"; fi

if grep -q '^page SuccessFinal ' "$trace"; then
  cfg="$home/.Vorn/vornstart/vornstart.cfg"
  [ -f "$cfg" ] || cfg="$home/.Vorn/vornstartt/vornstart.cfg"
  dir="$(grep -i -m1 '^ConfigurationTemplatesLocation=' "$cfg" 2>/dev/null | cut -d= -f2- || true)"
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    echo "demo: templates installed into $dir:"
    (cd "$dir" && find . -type f | sort | sed 's|^\./|  |')
  fi
fi
if [ "$status" != "ended" ]; then exit 1; fi
