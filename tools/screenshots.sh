#!/usr/bin/env bash
# Renders every page of the wizard in one language into PNG files:
#   tools/screenshots.sh LANG OUTDIR
# welcome.png, directory.png, chooser.png, progress.png, success.png,
# error-box.png, error.png, cancel-box.png and cancel.png. WINDOW=gtk4 renders
# the GTK 4 window instead (its welcome, directory, progress and success pages,
# at the screen scale SCALE, 1 by default; needs build/vornsetup-gtk4-seams). The wizard's seam holds the installation half-way
# (at archive/200) until the progress page and the cancel are taken. Each run uses
# a private virtual X server, HOME, TMPDIR and kit; nothing of the user's
# changes. FONT="Sans 13" renders at that user font (both windows read it).
# Needs build/vornsetup-seams and build/vornkit (BUILD_DIR overrides build).
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: tools/screenshots.sh LANG OUTDIR" >&2
  exit 2
fi
lang="$1"
outdir="$2"
root="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$root/build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac
# The wizard built with the trace of what its window shows, which this
# script follows; it installs as the shipped one does.
wizard="$BUILD_DIR/vornsetup-seams"
WINDOW="${WINDOW:-gtk2}"
if [ "$WINDOW" = gtk4 ]; then
  wizard="$BUILD_DIR/vornsetup-gtk4-seams"
  export GDK_BACKEND=x11 GDK_SCALE="${SCALE:-1}" GTK_A11Y=none GSETTINGS_BACKEND=memory
fi
packer="$BUILD_DIR/vornkit"
for tool in "$wizard" "$packer"; do
  [ -x "$tool" ] || { echo "screenshots: $tool is not built" >&2; exit 1; }
done
mkdir -p "$outdir"
outdir="$(cd "$outdir" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/vornshots.XXXXXX")"
xvfb_pid=""
wizard_pid=""
cleanup() {
  if [ -n "$wizard_pid" ]; then kill "$wizard_pid" 2>/dev/null || true; wait "$wizard_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

display=""
for n in $(seq 150 200); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do
    if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then display=":$n"; break; fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$display" ] && break
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
done
[ -n "$display" ] || { echo "screenshots: no virtual X server could be started" >&2; exit 1; }
export DISPLAY="$display"

if [ -n "${FONT:-}" ]; then
  printf 'gtk-font-name = "%s"\n' "$FONT" >"$work/gtkrc"
  mkdir -p "$work/config/gtk-4.0"
  printf '[Settings]\ngtk-font-name = %s\n' "$FONT" >"$work/config/gtk-4.0/settings.ini"
  export GTK2_RC_FILES="$work/gtkrc" XDG_CONFIG_HOME="$work/config"
fi

# The demo kit, plus many small files so that the progress page stays long
# enough to be photographed.
mkdir -p "$work/tree"
cp -R "$root/examples/." "$work/tree/"
for i in $(seq -w 1 400); do
  mkdir -p "$work/tree/archive/$i"
  printf 'archived template %s\n' "$i" >"$work/tree/archive/$i/entry.tpl"
done
mkdir -p "$work/kitdir"
"$packer" pack "$work/tree" -o "$work/kitdir/vornx8.efd" \
  --desc en "Ledger templates" "Vorn Demo" "readme.htm" \
  --desc "$lang" "Ledger templates" "Vorn Demo" "readme.htm" >/dev/null

trace=""
# start_wizard NAME TARGET: a wizard proposing TARGET as template directory.
start_wizard() {
  local name="$1" target="$2"
  local home="$work/$name/home"
  mkdir -p "$home/.Vorn/vornstart" "$work/$name/tmp" "$target"
  printf 'ConfigurationTemplatesLocation=%s\n' "$target" >"$home/.Vorn/vornstart/vornstart.cfg"
  trace="$work/$name/trace"
  : >"$trace"
  rm -f "$work/hold-waiting" "$work/hold-release"
  (cd "$work/kitdir" && HOME="$home" TMPDIR="$work/$name/tmp" VORNSETUP_TRACE="$trace" \
     VORNSEAM_HOLD_DIR="archive/200" VORNSEAM_HOLD_WAITING="$work/hold-waiting" \
     VORNSEAM_HOLD_RELEASE="$work/hold-release" \
     exec "$wizard" usecwd "-L$lang") >"$work/$name/log" 2>&1 &
  wizard_pid=$!
}

# wait_trace PATTERN: until a trace line matches (extended regular expression).
wait_trace() {
  for _ in $(seq 300); do
    grep -Eq "$1" "$trace" && return 0
    kill -0 "$wizard_pid" 2>/dev/null || { echo "screenshots: the wizard ended early" >&2; return 1; }
    sleep 0.1
  done
  echo "screenshots: timed out waiting for '$1'" >&2
  return 1
}

# Until the installation holds at the seam.
wait_hold() {
  for _ in $(seq 300); do
    [ -e "$work/hold-waiting" ] && return 0
    sleep 0.1
  done
  echo "screenshots: the installation never reached its hold" >&2
  return 1
}

main_window() {
  local win=""
  for _ in $(seq 100); do
    win="$(xdotool search --onlyvisible --pid "$wizard_pid" --name "." 2>/dev/null | head -n 1 || true)"
    [ -n "$win" ] && { echo "$win"; return 0; }
    sleep 0.1
  done
  return 1
}

# The newest visible window of the wizard other than the main window.
other_window() {
  local main="$1" win=""
  for _ in $(seq 100); do
    win="$(xdotool search --onlyvisible --pid "$wizard_pid" --name "." 2>/dev/null | grep -vx "$main" | tail -n 1 || true)"
    [ -n "$win" ] && { echo "$win"; return 0; }
    sleep 0.1
  done
  return 1
}

shot() {
  sleep 0.4  # let the page draw
  import -window "$1" "$outdir/$2.png"
  echo "screenshots: $outdir/$2.png"
}

click() {  # click WINDOW X Y (window coordinates)
  xdotool mousemove --window "$1" --sync "$2" "$3" click 1
}

# click_control WINDOW NAME X Y: the control where the trace last put it
# (the window grows at a larger font), else at X Y.
click_control() {
  local at
  at="$(grep -E "^control $2 " "$trace" | tail -n 1 | awk '{print int($3 + $5 / 2), int($4 + $6 / 2)}')"
  # shellcheck disable=SC2086
  click "$1" ${at:-$3 $4}
}

finish() {
  wait "$wizard_pid" 2>/dev/null || true
  wizard_pid=""
}

NEXT_X=350; NEXT_Y=335

# The GTK 4 window, walked by its keys: Enter is Next on each page.
if [ "$WINDOW" = gtk4 ]; then
  start_wizard ok "$work/ok/templates"
  wait_trace '^drawn Welcome'
  win="$(main_window)"
  shot "$win" welcome
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  xdotool key --clearmodifiers Return
  wait_trace '^drawn SelectPath'
  shot "$win" directory
  xdotool key --clearmodifiers Return
  wait_trace '^drawn Progress'
  wait_hold
  wait_trace '^file .*archive/200'
  shot "$win" progress
  # The cancel question, answered No (closed) by Escape.
  xdotool key --clearmodifiers Escape
  wait_trace '^texts box '
  box="$(other_window "$win")"
  shot "$box" cancel-box
  xdotool windowfocus --sync "$box" 2>/dev/null || true
  xdotool key --clearmodifiers Escape
  wait_trace '^msgbox-result '
  : >"$work/hold-release"
  wait_trace '^drawn SuccessFinal'
  shot "$win" success
  kill "$wizard_pid" 2>/dev/null || true
  finish
  exit 0
fi

# Welcome, directory, progress, success.
start_wizard ok "$work/ok/templates"
wait_trace '^page Welcome '
win="$(main_window)"
shot "$win" welcome
click_control "$win" next $NEXT_X $NEXT_Y
wait_trace '^page SelectPath '
shot "$win" directory
# The folder chooser, titled and with its buttons in the language.
click_control "$win" browse 475 290
wait_trace '^texts chooser '
chooser="$(other_window "$win")"
shot "$chooser" chooser
xdotool windowfocus --sync "$chooser" 2>/dev/null || true
xdotool key --clearmodifiers Escape
for _ in $(seq 50); do
  [ "$(xdotool search --onlyvisible --pid "$wizard_pid" --name "." 2>/dev/null | wc -l)" -le 1 ] && break
  sleep 0.1
done
click_control "$win" next $NEXT_X $NEXT_Y
wait_trace '^page Progress '
wait_hold
wait_trace '^file .*archive/200'
shot "$win" progress
: >"$work/hold-release"
wait_trace '^page SuccessFinal '
shot "$win" success
click_control "$win" check 200 180  # untick "open description" so that Finish opens nothing
click_control "$win" next $NEXT_X $NEXT_Y
finish

# Error: a directory stands where a file of the kit must go.
mkdir -p "$work/err/templates/forms/invoice.tpl"
start_wizard err "$work/err/templates"
: >"$work/hold-release"  # no hold on the way to the error
wait_trace '^page Welcome '
win="$(main_window)"
click_control "$win" next $NEXT_X $NEXT_Y
wait_trace '^page SelectPath '
click_control "$win" next $NEXT_X $NEXT_Y
wait_trace '^msgbox '
box="$(other_window "$win")"
shot "$box" error-box
xdotool windowfocus --sync "$box" 2>/dev/null || true
xdotool key --clearmodifiers Return
wait_trace '^page ErrorFinal '
shot "$win" error
click_control "$win" next $NEXT_X $NEXT_Y
finish

# Cancelled: Cancel while the files are copied, answered Yes.
start_wizard cancel "$work/cancel/templates"
wait_trace '^page Welcome '
win="$(main_window)"
click_control "$win" next $NEXT_X $NEXT_Y
wait_trace '^page SelectPath '
click_control "$win" next $NEXT_X $NEXT_Y
wait_trace '^page Progress '
wait_hold
click_control "$win" cancel 450 335
wait_trace '^msgbox '
box="$(other_window "$win")"
shot "$box" cancel-box
# The question's Yes, by its place: its mnemonic differs between languages.
xdotool windowfocus --sync "$box" 2>/dev/null || true
xdotool key --clearmodifiers Tab Return
: >"$work/hold-release"
wait_trace '^page (CancelFinal|SuccessFinal) '
if grep -Eq '^page CancelFinal ' "$trace"; then
  shot "$win" cancel
else
  echo "screenshots: the question was answered No"
fi
click_control "$win" next $NEXT_X $NEXT_Y
finish
