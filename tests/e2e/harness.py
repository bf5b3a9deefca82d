# Runs the real wizard in an X server of its own and drives it with real input.
# Each test gets a private Xvfb with a small window manager, its own HOME, TMPDIR
# and kit, and runs vornsetup-seams, whose window writes a trace (VORNSETUP_TRACE) that tells the
# tests what it shows. On failure the screen, the trace and the wizard's output are kept.
import os
import re
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

# The shipped wizard, and the same wizard built with the test seams: its window
# writes the trace the tests read (VORNSETUP_TRACE). The tests run the latter.
VORNSETUP = os.environ.get("VORNSETUP", "")
VORNSETUP_SEAMS = os.environ.get("VORNSETUP_SEAMS", "")
# The shipped window's own program, which vornsetup hands the process to where a
# display is named; empty in a build without the window (VORN_WITH_GTK2=OFF),
# where the tests with a window skip.
VORNSETUP_GTK2 = os.environ.get("VORNSETUP_GTK2", "")
WITH_WINDOW = os.environ.get("VORN_WITH_GTK2", "1") == "1"
# The GTK 4 window's shipped program, beside vornsetup where the build has it.
VORNSETUP_GTK4 = os.environ.get("VORNSETUP_GTK4", "")
WITH_GTK4 = os.environ.get("VORN_WITH_GTK4", "0") == "1"
# The window the tests drive: "gtk2" (vornsetup-seams) or "gtk4" (the GTK 4
# window's traced build, VORNSETUP_GTK4_SEAMS, through its X11 backend: xdotool
# types only into X), at the screen scale E2E_SCALE. The tests that hold for
# both windows are marked with both_windows; the build runs them once per window.
WINDOW = os.environ.get("E2E_WINDOW", "gtk2")
SCALE = int(os.environ.get("E2E_SCALE", "1"))
VORNSETUP_GTK4_SEAMS = os.environ.get("VORNSETUP_GTK4_SEAMS", "")
if WINDOW == "gtk4":
    VORNSETUP_SEAMS = VORNSETUP_GTK4_SEAMS
VORNKIT = os.environ.get("VORNKIT", "")
# A test double to preload into the wizard: holds it inside the open of one
# path (tests/e2e/hold_open.c).
HOLD_OPEN_LIB = os.environ.get("HOLD_OPEN_LIB", "")
OUTPUT_DIR = os.environ.get("E2E_OUTPUT_DIR",
                            os.path.join(tempfile.gettempdir(), "vorn-e2e-output"))

# Every wait polls with a deadline; the machine may be busy with parallel tests.
WAIT = float(os.environ.get("E2E_WAIT", "45"))

SCREEN_W, SCREEN_H = 1024, 768
WINDOW_W, WINDOW_H = 500, 360

# Message box flags as the trace prints them.
MB_ERROR_OK = "0x01000001"
MB_QUESTION_YESNO = "0x02000002"
MB_PLAIN_OK = "0x00000001"
# msgbox-result values.
RESULT_CLOSED, RESULT_YES, RESULT_NO, RESULT_OK = 0, 1, 2, 3


def both_windows(test):
    """Marks a test (a method or a class) that holds for the GTK 4 window as for the
    GTK+ 2 one: the build runs it against each."""
    test.both_windows = True
    return test


def window_env(window=None, scale=None):
    """What a run of the given window needs in its environment: the GTK 4 window on X
    (xdotool) at the screen scale, without an accessibility bus unless a test starts one."""
    window = window or WINDOW
    scale = scale or SCALE
    if window != "gtk4":
        return {"NO_AT_BRIDGE": "1"}
    return {"GDK_BACKEND": "x11", "GDK_SCALE": str(scale), "GTK_A11Y": "none",
            "GSETTINGS_BACKEND": "memory"}


# Centres of the wizard's controls in window coordinates. A window whose trace tells
# where its controls are ("control" lines: the GTK 4 one) is clicked there instead.
BACK = (270, 335)
NEXT = (350, 335)
CANCEL = (450, 335)
PATH_ENTRY = (310, 290)
BROWSE = (475, 290)
OPEN_DESCR_CHECK = (200, 180)

EN = {
    "title": "Installing configuration",
    "next": "Next >",
    "back": "< Back",
    "finish": "Finish",
    "cancel": "Cancel",
    "accept_cancel": "Do you really want to cancel installation?",
    "install_error": "Installation error",
    "no_source": "Distribution kit file vornx8.efd not found.",
    "no_space": "Insufficient space available in the directory Temp.",
    "damaged": "Distribution kit file vornx8.efd corrupted or not designed for this installation program.",
    "unpack_no_space": "Not enough free space to unpack the distribution kit file vornx8.efd in "
                       "the temporary directory:",
    "empty_target": "Specify correct path to template directory.",
    "welcome": "Welcome to the product installation program",
    "def_product": "<Product>",
    "def_vendor": "<Vendor>",
    "success": "Configuration installed successfully.",
    "error_finish": "An error occurred during the installation process. Installation stopped. "
                    "Template directory has not been changed.",
    "cancel_finish": "Installation canceled. Template directory has not been changed.",
    "try_terminal": "What to try: free some disk space or get write permission for this "
                    "directory, or choose another directory with --template-dir DIR, then run the "
                    "installation again.",
}

# Window titles by language code.
TITLES = {
    "ru": "Установка конфигурации",
    "uk": "Встановлення конфігурації",
    "en": "Installing configuration",
    "lv": "Konfigurācijas instalēšana",
    "lt": "Konfigūracijos diegimas",
    "bg": "Инсталиране на конфигурация",
    "de": "Konfiguration wird installiert",
    "ro": "Instalarea configurației",
    "ka": "კონფიგურაციის დაყენება",
    "kk": "Конфигурацияны орнату",
    "vi": "Cài đặt cấu hình",
    "tr": "Yapılandırma kurulumu",
}

def log_line(home):
    """The closing line's and the final pages' mention of the run's log, as a pattern."""
    return (" Log of this installation: " + re.escape(home) +
            r"/\.local/state/vornsetup/logs/run-[0-9]{8}-[0-9]{6}-[0-9]+\.log")


def summary(installed, replaced=0, kept=0):
    return " Files installed: %d, replaced: %d, left as they were: %d." % (installed, replaced, kept)


# Whole-second times for kit files (installed files carry whole seconds).
T2001 = 978307200   # 2001-01-01 00:00:00 UTC
T2010 = 1262304000  # 2010-01-01 00:00:00 UTC
T2020 = 1577836800  # 2020-01-01 00:00:00 UTC


def kit_table(files):
    """The tables of an unpacked kit (one English description): files are
    (name, data offset, data size), offsets from the start of the data area."""
    u32 = lambda v: struct.pack("<I", v)
    text = lambda t: u32(len(t)) + t.encode("utf-16-le")
    desc = text("en") + text("P") + text("V") + text("")
    out = u32(1) + u32(1) + u32(4 + len(desc)) + desc + u32(len(files))
    ft = 116444736000000000 + T2010 * 10000000
    for name, offset, size in files:
        body = text(name) + u32(ft & 0xFFFFFFFF) + u32(ft >> 32) + u32(offset) + u32(size)
        out += u32(4 + len(body)) + body
    return out


def write_out_of_order_kit(path, noise):
    """A kit of two files whose data lie against the table's order ("b.bin"
    first, then "a.bin"): such a kit is unpacked into TMPDIR before use."""
    head = kit_table([("a.bin", 10, len(noise) - 10), ("b.bin", 0, 10)])
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    with open(path, "wb") as f:
        f.write(c.compress(head + noise) + c.flush())


class Timeout(AssertionError):
    pass


_T0 = time.monotonic()


def debug(msg):
    if os.environ.get("E2E_DEBUG"):
        sys.stderr.write("[%7.2f] %s\n" % (time.monotonic() - _T0, msg))


def wait_until(pred, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def run(cmd, env=None, timeout=30, check=True, cwd=None):
    try:
        proc = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Timeout("command timed out after %s s: %s" % (timeout, " ".join(cmd)))
    if check and proc.returncode != 0:
        raise AssertionError("command failed (%d): %s\n%s" % (
            proc.returncode, " ".join(cmd), proc.stderr.decode(errors="replace")))
    return proc


def kill_group(proc, sig=signal.SIGKILL):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass


class XServer:
    """Xvfb on a free display number with openbox as the window manager."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.xvfb = None
        self.wm = None
        rfd, wfd = os.pipe()
        with open(os.path.join(workdir, "xvfb.log"), "wb") as log:
            self.xvfb = subprocess.Popen(
                # At a scale of 2 the screen has twice the pixels (a 4K screen at 200 %):
                # the same room for the window as at a scale of 1.
                ["Xvfb", "-displayfd", str(wfd), "-screen", "0",
                 "%dx%dx24" % (SCREEN_W * SCALE, SCREEN_H * SCALE),
                 # A key that xdotool holds a moment too long on a busy machine must not
                 # repeat: typed paths would come out with doubled letters.
                 "-ardelay", "30000",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(wfd,), stdout=log, stderr=log, start_new_session=True)
        os.close(wfd)
        number = b""
        deadline = time.monotonic() + WAIT
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([rfd], [], [], max(left, 0))
            if not ready:
                os.close(rfd)
                self.close()
                raise Timeout("Xvfb did not report a display")
            chunk = os.read(rfd, 16)
            if not chunk:
                os.close(rfd)
                self.close()
                raise AssertionError("Xvfb exited early; see xvfb.log in %s" % workdir)
            number += chunk
        os.close(rfd)
        self.display = ":" + number.decode().strip()
        self.env = {"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "LANG": "C.UTF-8"}
        try:
            self._start_wm()
        except BaseException:
            self.close()
            raise

    def _start_wm(self):
        wmhome = os.path.join(self.workdir, "wm-home")
        os.makedirs(wmhome, exist_ok=True)
        env = dict(self.env, HOME=wmhome, XDG_CONFIG_HOME=os.path.join(wmhome, "config"),
                   XDG_CACHE_HOME=os.path.join(wmhome, "cache"))
        # openbox runs the --startup command once it has finished starting; a window
        # mapped earlier, while it is still taking over the screen, can stay unmanaged
        # and never appear.
        ready = os.path.join(self.workdir, "wm-ready")
        with open(os.path.join(self.workdir, "openbox.log"), "wb") as log:
            self.wm = subprocess.Popen(
                ["openbox", "--sm-disable", "--startup", "touch " + shlex.quote(ready)],
                env=env, stdout=log, stderr=log, start_new_session=True)

        def managed():
            if not os.path.exists(ready):
                return False
            out = run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, check=False)
            return b"window id" in out.stdout
        wait_until(managed, WAIT, "the window manager")

    def xdo(self, *args, timeout=20, check=True):
        debug("xdotool " + " ".join(str(a) for a in args))
        return run(["xdotool"] + [str(a) for a in args], env=self.env, timeout=timeout,
                   check=check).stdout.decode(errors="replace")

    def screenshot(self, path):
        run(["import", "-display", self.display, "-window", "root", path], env=self.env,
            timeout=30, check=False)

    def close(self):
        kill_group(self.wm)
        kill_group(self.xvfb, signal.SIGTERM)
        kill_group(self.xvfb)


class WaylandCompositor:
    """A headless Wayland compositor (weston) of the test's own, at the output scale
    `scale`: the session of a desktop without X, where only WAYLAND_DISPLAY is named."""

    def __init__(self, workdir, scale=1):
        self.runtime = os.path.join(workdir, "wayland-runtime")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.socket = "wayland-vorn"
        self.proc = None
        if not shutil.which("weston"):
            raise unittest.SkipTest("weston is not installed")
        with open(os.path.join(workdir, "weston.log"), "wb") as log:
            self.proc = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", "--socket=" + self.socket,
                 "--idle-time=0", "--scale=%d" % scale, "--width=1024", "--height=768"],
                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                     "XDG_RUNTIME_DIR": self.runtime, "HOME": workdir},
                stdout=log, stderr=log, start_new_session=True)
        try:
            wait_until(lambda: os.path.exists(os.path.join(self.runtime, self.socket)) or
                       self.proc.poll() is not None, WAIT, "the Wayland compositor")
        except BaseException:
            self.close()
            raise
        if self.proc.poll() is not None:
            raise unittest.SkipTest("weston's headless backend does not run here")
        self.env = {"WAYLAND_DISPLAY": self.socket, "XDG_RUNTIME_DIR": self.runtime}

    def close(self):
        kill_group(self.proc, signal.SIGTERM)
        kill_group(self.proc)


class Trace:
    """The wizard's trace file. Waits for what happens next read it with a cursor (wait
    moves it past the event it found); what belongs to one page or one box is read from
    that page's or box's own span of events (wait_within), which moves no cursor: a wait
    never takes an event of another page, nor skips one another wait still needs."""

    def __init__(self, path):
        self.path = path
        self.pos = 0

    def events(self):
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        out = []
        for raw in data.split(b"\n")[:-1]:   # only complete lines
            line = raw.decode("utf-8", errors="replace")
            kind, _, rest = line.partition(" ")
            out.append((kind, rest))
        return out

    def text(self):
        return "\n".join("%s %s" % e for e in self.events())

    def last(self):
        """The index of the last event so far (-1 before any): what comes after it is
        what an action taken now causes."""
        return len(self.events()) - 1

    def find(self, kind, pred=None, start=None):
        evs = self.events()
        for i in range(self.pos if start is None else start, len(evs)):
            k, rest = evs[i]
            if k == kind and (pred is None or pred(rest)):
                return i, rest
        return None

    def wait(self, kind, pred=None, timeout=None, what=None):
        """Waits for the next event of `kind` after the cursor; moves the cursor past it."""
        return self.wait_index(kind, pred, timeout, what)[1]

    def wait_index(self, kind, pred=None, timeout=None, what=None):
        """As wait; returns the event's index with its text."""
        found = wait_until(lambda: self.find(kind, pred), timeout or WAIT,
                           what or ("trace event '%s'" % kind))
        self.pos = found[0] + 1
        debug("trace: %s %s" % (kind, found[1]))
        return found

    def wait_within(self, after, kind, pred=None, closed_by=(), timeout=None, what=None):
        """Waits for the first event of `kind` (for which `pred` holds) after the event at
        index `after` and before any later event whose kind is in `closed_by` (that span's
        own events: a page's up to the next page, a box's up to its answer); fails at once
        when the span closed without one. The cursor stays where it is."""
        what = what or ("trace event '%s'" % kind)

        def look():
            evs = self.events()
            for i in range(after + 1, len(evs)):
                k, rest = evs[i]
                if k == kind and (pred is None or pred(rest)):
                    return (rest,)  # found, even where the event has no text
                if k in closed_by:
                    raise AssertionError("%s: the span of event %d (%s %s) closed with '%s %s' "
                                         "before it came" % ((what,) + evs[after] + (k, rest)))
            return None
        rest, = wait_until(look, timeout or WAIT, what)
        debug("trace: %s %s" % (kind, rest))
        return rest

    def wait_next(self, after, timeout=None, what=None):
        """The event right after the one at index `after` (the details line of a page or a
        box is written just after it): (kind, text)."""
        return wait_until(lambda: (self.events()[after + 1:] or [None])[0], timeout or WAIT,
                          what or "the event after event %d" % after)

    def all(self, kind):
        return [rest for k, rest in self.events() if k == kind]

    def since_cursor(self, kind):
        return [rest for k, rest in self.events()[self.pos:] if k == kind]

    def between(self, after, upto, kinds):
        """The events of `kinds` after index `after`, up to and including index `upto`."""
        return [(k, rest) for k, rest in self.events()[after + 1:upto + 1] if k in kinds]


def split_texts(rest, kind):
    """A "texts KIND TITLE | TEXT | ..." line's (title, [text, ...])."""
    title, *shown = rest[len(kind) + 1:].split(" | ")
    return title, shown


def parse_buttons(rest):
    m = re.match(r"back=([VH][SI]) next=([VH][SI]):(.*) cancel=([VH][SI])$", rest)
    if not m:
        raise AssertionError("unexpected buttons line: %r" % rest)
    return {"back": m.group(1), "next": m.group(2), "next_label": m.group(3), "cancel": m.group(4)}


def parse_page(rest):
    state, _, text = rest.partition(" ")
    return state, text


def snapshot(root):
    """Names, kinds, contents and modification times below root (directory times left out)."""
    out = {}
    if not os.path.lexists(root):
        return out
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            out[os.path.relpath(p, root)] = ("dir",)
        for f in filenames:
            p = os.path.join(dirpath, f)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as fh:
                    out[os.path.relpath(p, root)] = ("file", fh.read(), st.st_mtime_ns)
            else:  # never open a FIFO here: that would wait for a writer
                out[os.path.relpath(p, root)] = (stat.S_IFMT(st.st_mode), st.st_mtime_ns)
    return out


def write_file(path, content, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else content.encode())
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def executable(path, text):
    """Writes a shell script (a stand-in for a tool the wizard runs) and makes it executable."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def blocks_sigterm(pid):
    """Whether the process's main thread holds SIGTERM back (its SigBlk in /proc)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)) != 0
    except OSError:
        pass
    return False


def signal_pending(pid, sig):
    """Whether `sig` was sent to the process and waits, held, in its pending set (ShdPnd in
    /proc): not yet taken up by any of its threads."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("ShdPnd:"):
                    return int(line.split()[1], 16) & (1 << (sig - 1)) != 0
    except OSError:
        pass
    return False


def process_state(pid):
    """The process's state letter in /proc ("R", "S", "Z" for one that has ended and is not
    yet reaped...), None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return None


def main_thread_sleeps(pid):
    """How often the process's main thread has gone to sleep of its own accord so far (its
    voluntary context switches: once for each wait of its loop); None once it is gone."""
    try:
        with open("/proc/%d/task/%d/status" % (pid, pid)) as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def wait_signal_taken_up(proc, sig):
    """Waits until the process has taken up `sig` (no longer pending: its handler ran) and
    its main thread has gone to sleep again since, so that the pass of its loop that acts
    on the signal is over; returns whether the process runs still."""
    wait_until(lambda: not signal_pending(proc.pid, sig) or proc.poll() is not None, WAIT,
               "the process to take up signal %d" % sig)
    sleeps = main_thread_sleeps(proc.pid)
    wait_until(lambda: proc.poll() is not None or (main_thread_sleeps(proc.pid) or 0) > sleeps,
               WAIT, "the process's main thread to wait again after signal %d" % sig)
    return proc.poll() is None


def undo_started(log):
    """The removals the held undo has begun (its log's "start" lines, VORNSEAM_UNDO_LOG)."""
    try:
        with open(log, encoding="utf-8") as f:
            return [l[6:] for l in f.read().splitlines() if l.startswith("start ")]
    except FileNotFoundError:
        return []


def waits_for_a_child(pid):
    """Whether the process's main thread is blocked waiting for a child to end (its wchan
    in /proc)."""
    try:
        with open("/proc/%d/task/%d/wchan" % (pid, pid)) as f:
            return f.read().strip() == "do_wait"
    except OSError:
        return False


def sigterm_after_first_instruction(proc, delay):
    """Sends SIGTERM `delay` seconds after the process has begun to run its own code (its mask
    holds SIGTERM from its first instruction) and returns its exit status."""
    wait_until(lambda: proc.poll() is not None or blocks_sigterm(proc.pid), WAIT,
               "the installer's first instruction", interval=0)
    deadline = time.monotonic() + delay
    while time.monotonic() < deadline:
        pass
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=WAIT)


def wizard_env(test, trace_path, env=None):
    """The environment of one run of the wizard: the test's bin first on the search path, its
    HOME and TMPDIR, the trace; then `env` (a value of None removes the variable)."""
    e = {
        "PATH": test.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": test.home,
        "TMPDIR": test.tmp,
        "VORNSETUP_TRACE": trace_path,
        "LANG": "C.UTF-8",
    }
    e.update(getattr(test, "seam_env", {}))
    for k, v in (env or {}).items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    return e


# The gated kit: KIT_FILES files, the entry at GATE_INDEX needs the directory
# GATE_DIR, so the progress shown while the worker waits there is GATE_PROGRESS.
KIT_FILES = 400
GATE_INDEX = 40
GATE_PROGRESS = 100 * GATE_INDEX // KIT_FILES
GATE_DIR = "c-gate"



XDG_OPEN_STANDIN = """#!/bin/sh
# Stand-in for the desktop opener: records what it was asked to open, and stays
# while the file named as its log with .hold added exists (a test that checks
# the wait for it makes that file).
log='%s'
printf 'argc=%%s\\n' "$#" >> "$log"
for a in "$@"; do printf 'arg=%%s\\n' "$a" >> "$log"; done
echo "xdg-open stand-in: error output that must be discarded" >&2
while [ -e "$log.hold" ]; do sleep 0.05; done
printf 'done\\n' >> "$log"
exit 3
"""


class PrivateDirsTest(unittest.TestCase):
    """Base of the tests of the real binary: a private HOME, TMPDIR, bin and kit directory and
    a copy of the wizard for each test; kept on failure, removed otherwise."""

    root_prefix = "vorn-e2e-"

    def setUp(self):
        if not (VORNSETUP_SEAMS and os.path.exists(VORNSETUP_SEAMS)):
            self.skipTest("vornsetup-seams is not built (VORNSETUP_SEAMS=%r)" % VORNSETUP_SEAMS)
        if not (VORNKIT and os.path.exists(VORNKIT)):
            self.skipTest("vornkit is not built (VORNKIT=%r)" % VORNKIT)
        self.root = tempfile.mkdtemp(prefix=self.root_prefix)
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        self.bin = os.path.join(self.root, "bin")
        self.kitdir = os.path.join(self.root, "kit")
        for d in (self.home, self.tmp, self.bin, self.kitdir):
            os.makedirs(d)
        self.exe = os.path.join(self.kitdir, "vornsetup")
        shutil.copy2(VORNSETUP_SEAMS, self.exe)
        self.seam_env = {}
        self.mounts = []

    def tearDown(self):
        failed = self._failed()
        if failed:
            self.keep_evidence()
        self.stop_processes()
        for m in reversed(self.mounts):
            run(["umount", "-l", m], check=False)
        if not failed:
            shutil.rmtree(self.root, ignore_errors=True)

    def keep_evidence(self):
        """On failure, before the processes are stopped; the work directory is kept anyway."""

    def stop_processes(self):
        """Ends whatever the test started; the mounts and the work directory go after."""

    def _failed(self):
        outcome = self._outcome
        errors = getattr(outcome, "errors", None)  # before Python 3.11
        if errors is not None:
            return any(exc for _, exc in errors)
        result = outcome.result
        return any(getattr(t, "test_case", t) is self for t, _ in result.errors + result.failures)

    # ---- fixtures ----------------------------------------------------------------

    def make_kit(self, files, descs=(), dest=None):
        """Packs `files` (name -> content or (content, mtime)) with vornkit into `dest`
        (default: the kit beside the test's copy of the wizard)."""
        dest = dest or os.path.join(self.kitdir, "vornx8.efd")
        src = tempfile.mkdtemp(prefix="kitsrc-", dir=self.root)
        for i, (name, spec) in enumerate(sorted(files.items())):
            content, mtime = spec if isinstance(spec, tuple) else (spec, T2010 + 60 * i)
            write_file(os.path.join(src, name), content, mtime)
        cmd = [VORNKIT, "pack", src, "-o", dest]
        for d in descs:
            cmd += ["--desc"] + list(d)
        run(cmd, timeout=300)
        shutil.rmtree(src)
        return dest

    def config_path(self):
        return os.path.join(self.home, ".Vorn", "vornstart", "vornstart.cfg")

    def read_config(self):
        with open(self.config_path(), "rb") as f:
            return f.read()

    def default_template_dir(self):
        return os.path.join(self.home, ".vornx8", "Vorn", "vornx8", "tmplts") + "/"

    def prepare_template_dir(self, files):
        """An existing template directory, named first in the launcher configuration."""
        tmpl = os.path.join(self.root, "templates")
        os.makedirs(tmpl)
        for name, (content, mtime) in files.items():
            write_file(os.path.join(tmpl, name), content, mtime)
        write_file(self.config_path(), "Editor=vi\nConfigurationTemplatesLocation=%s\n" % tmpl)
        return tmpl

    def use_shipped(self, window=True):
        """Runs the shipped vornsetup in place of the seams build, with the shipped window's
        program beside it (where the build has one) unless `window` is false."""
        shutil.copy2(VORNSETUP, self.exe)
        if window and VORNSETUP_GTK2:
            shutil.copy2(VORNSETUP_GTK2, os.path.join(self.kitdir, "vornsetup-gtk2"))
        if window and VORNSETUP_GTK4:
            shutil.copy2(VORNSETUP_GTK4, os.path.join(self.kitdir, "vornsetup-gtk4"))

    def use_seams(self, **env):
        """Runs vornsetup-seams (the wizard with the engine's test hooks) in place of the
        shipped one, with the hooks' settings `env` (VORNSEAM_ names without the prefix)."""
        if not (VORNSETUP_SEAMS and os.path.exists(VORNSETUP_SEAMS)):
            self.skipTest("vornsetup-seams is not built (VORNSETUP_SEAMS=%r)" % VORNSETUP_SEAMS)
        shutil.copy2(VORNSETUP_SEAMS, self.exe)
        self.seam_env.update({"VORNSEAM_" + k: v for k, v in env.items()})

    def log_files_reached(self):
        """Logs in self.files_log each file of the kit the worker reaches."""
        self.files_log = os.path.join(self.root, "files.log")
        self.use_seams(FILE_LOG=self.files_log)

    def gated_kit(self, descs=(("en", "Big", "Vorn", "a-old.txt"),)):
        """A kit of KIT_FILES files (described by `descs`) whose entry number GATE_INDEX is
        the first one below the directory GATE_DIR. The engine's seam holds the worker at
        that file, once its progress is published, until the test calls open_gate();
        self.gate_waiting appears when it holds. The installation is then reliably running
        while the test acts, however fast the machine copies."""
        files = {"a-old.txt": ("new a", T2010)}
        for i in range(GATE_INDEX - 1):
            files["b%02d.tpl" % i] = "before the gate %d\n" % i
        files[GATE_DIR + "/x.tpl"] = "behind the gate"
        for i in range(KIT_FILES - GATE_INDEX - 1):
            files["set%02d/file%05d.tpl" % (i % 10, i)] = ("template %d\n" % i) * 20
        self.make_kit(files, descs)
        self.gate_waiting = os.path.join(self.root, "gate-waiting")
        self.gate_release = os.path.join(self.root, "gate-release")
        self.use_seams(HOLD_DIR=GATE_DIR, HOLD_WAITING=self.gate_waiting,
                       HOLD_RELEASE=self.gate_release)

    def open_gate(self):
        with open(self.gate_release, "w"):
            pass

    def mount_tmpfs(self, path, size, read_only=False):
        """A file system of `size` bytes at path (made if missing), unmounted at the end of
        the test; skips the test where it cannot be mounted."""
        os.makedirs(path, exist_ok=True)
        opts = "size=%d,mode=0755" % size + (",ro" if read_only else "")
        r = run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", path], check=False)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s"
                          % r.stderr.decode(errors="replace").strip())
        self.mounts.append(path)

    def small_tmpdir(self):
        """A TMPDIR of 1 MiB on its own tmpfs (root only)."""
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small tmpfs as TMPDIR")
        small = os.path.join(self.root, "small-tmp")
        self.mount_tmpfs(small, 1 << 20)
        return small

    def assert_tmp_clean(self):
        left = sorted(os.listdir(self.tmp))
        self.assertEqual(left, [], "temporary directory not cleaned up")


class WizardTest(PrivateDirsTest):
    """Base of the end-to-end tests with a window: a private X server for each test, and a
    stand-in desktop opener that records what it is asked to open."""

    def setUp(self):
        if not WITH_WINDOW:
            self.skipTest("a build without the window (VORN_WITH_GTK2=OFF)")
        super().setUp()
        self.xdg_log = os.path.join(self.root, "xdg-open.log")
        executable(os.path.join(self.bin, "xdg-open"), XDG_OPEN_STANDIN % self.xdg_log)
        self.procs = []
        self.wizard = None
        self.x = XServer(self.root)

    def stop_processes(self):
        for w in self.procs:
            kill_group(w.proc)
        debug("closing the X server")
        self.x.close()
        debug("closed")

    def keep_evidence(self):
        out = os.path.join(OUTPUT_DIR, self.id())
        os.makedirs(out, exist_ok=True)
        shot = os.path.join(out, "screen.png")
        self.x.screenshot(shot)
        with open(os.path.join(out, "x-state.txt"), "w") as f:
            f.write("display %s, Xvfb %s, window manager %s\n" % (
                self.x.display, "running" if self.x.xvfb.poll() is None else "ended",
                "running" if self.x.wm.poll() is None else "ended"))
            tree = run(["xwininfo", "-root", "-tree"], env=self.x.env, check=False)
            f.write(tree.stdout.decode(errors="replace") + tree.stderr.decode(errors="replace"))
        for log in ("xvfb.log", "openbox.log"):
            if os.path.exists(os.path.join(self.root, log)):
                shutil.copy(os.path.join(self.root, log), os.path.join(out, log))
        gdb = shutil.which("gdb")
        for w in self.procs:
            if gdb and w.running():  # where a wizard that did not go on is stuck
                bt = run([gdb, "-p", str(w.proc.pid), "-batch", "-ex", "thread apply all bt"],
                         timeout=60, check=False)
                with open(w.stderr_path + ".backtrace", "wb") as f:
                    f.write(bt.stdout + bt.stderr)
            for src in (w.trace_path, w.stdout_path, w.stderr_path, w.stderr_path + ".backtrace"):
                if os.path.exists(src):
                    shutil.copy(src, os.path.join(out, os.path.basename(src)))
        sys.stderr.write("\nE2E evidence for %s:\n  screenshot: %s\n  files: %s\n  work dir kept: %s\n"
                         % (self.id(), shot, out, self.root))

    def xdg_calls(self):
        """Argument lists the stand-in opener was called with."""
        if not os.path.exists(self.xdg_log):
            return []
        calls = []
        with open(self.xdg_log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("argc="):
                calls.append([])
            elif line.startswith("arg="):
                calls[-1].append(line[4:])
        return calls

    def start(self, args=(), **kw):
        w = Wizard(self, list(args), **kw)
        self.procs.append(w)
        self.wizard = w
        return w


class Wizard:
    """One run of the wizard binary."""

    def __init__(self, test, args, exe=None, cwd=None, env=None, name="wizard"):
        self.test = test
        self.x = test.x
        self.trace_path = os.path.join(test.root, name + ".trace")
        self.stdout_path = os.path.join(test.root, name + ".stdout")
        self.stderr_path = os.path.join(test.root, name + ".stderr")
        self.trace = Trace(self.trace_path)
        e = wizard_env(test, self.trace_path,
                       {"DISPLAY": self.x.display, **window_env(), **(env or {})})
        self.cmd = [exe or test.exe] + args
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.cmd, env=e, cwd=cwd or test.root, stdout=out,
                                         stderr=err, start_new_session=True)
        self.main = None
        self.boxes = set()
        self.page_at = self.box_at = self.answered_at = None
        self.page_state = None

    # ---- process -------------------------------------------------------------------

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=None):
        try:
            return self.proc.wait(timeout=timeout or WAIT)
        except subprocess.TimeoutExpired:
            raise Timeout("wizard still running after %s s" % (timeout or WAIT))

    def assert_ended_cleanly(self, timeout=None, status=0):
        """The wizard ends with `status`: 0 for a window run to its end; with -S the
        unattended statuses hold with a display too."""
        rc = self.wait_exit(timeout)
        debug("wizard exited with %s" % rc)
        self.test.assertEqual(rc, status, "exit status")
        self.test.assertEqual(self.trace.all("end"), [str(status)], "trace 'end' line")
        # A toolkit's critical line is the wizard misusing it (a widget used
        # after it was freed, say), even when the run still ends as it should.
        with open(self.stderr_path, "rb") as f:
            criticals = [l for l in f.read().decode(errors="replace").splitlines()
                         if "-CRITICAL **" in l or "invalid (NULL) class pointer" in l]
        self.test.assertEqual(criticals, [], "toolkit criticals on the wizard's stderr")

    def main_thread_cpu_seconds(self):
        """CPU time the wizard's main thread has used so far."""
        with open("/proc/%d/task/%d/stat" % (self.proc.pid, self.proc.pid)) as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def main_thread_sleeps(self):
        return main_thread_sleeps(self.proc.pid)

    def assert_signal_taken_up(self, sig):
        """Once the wizard has taken up the signal sent to it (wait_signal_taken_up), it runs
        still: it took the signal as a cancel whose undo it waits for, not as the end."""
        self.test.assertTrue(wait_signal_taken_up(self.proc, sig),
                             "the wizard ended on signal %d" % sig)

    def assert_stayed(self, after, kinds=("page", "end")):
        """No event of `kinds` (a page shown, the end) since the event at index `after` up to
        the box waited for last: called once a box the test opened after `after` is up, when
        whatever the wizard did before with the input of then has been traced."""
        self.test.assertEqual(self.trace.between(after, self.box_at, kinds), [],
                              "the wizard stayed where it was")

    # ---- windows -------------------------------------------------------------------

    def visible_windows(self):
        out = self.x.xdo("search", "--all", "--onlyvisible", "--pid", self.proc.pid, "--name", "", check=False)
        return [int(w) for w in out.split()]

    def main_window(self):
        """The main window once it is shown (the first visible window of the process)."""
        if self.main is None:
            wait_until(lambda: self.trace.find("title", start=0), WAIT,
                       "the main window title in the trace")
            wins = wait_until(self.visible_windows, WAIT, "the main window to be mapped")
            self.main = wins[0]
        return self.main

    def window_name(self, win):
        return self.x.xdo("getwindowname", win).rstrip("\n")

    def geometry(self, win):
        """(x, y, width, height): the client's size and where the window manager put it."""
        out = run(["xwininfo", "-id", str(win)], env=self.x.env).stdout.decode()
        m = re.search(r"-geometry (\d+)x(\d+)\+(-?\d+)\+(-?\d+)", out)
        if not m:
            raise AssertionError("no geometry in xwininfo output:\n" + out)
        w, h, x, y = (int(g) for g in m.groups())
        return x, y, w, h

    def message_box(self, text=None, flags=None):
        """Waits for the next message box in the trace and its window; returns the window.
        Its texts and details are read from its own events (box_texts, box_details)."""
        self.box_at, rest = self.trace.wait_index("msgbox", what="a message box")
        got_flags, _, got_text = rest.partition(" ")
        if flags is not None:
            self.test.assertEqual(got_flags, flags, "message box flags")
        if text is not None:
            self.test.assertEqual(got_text, text, "message box text")

        def box():
            # Boxes answered before may linger a moment while they are destroyed.
            wins = [w for w in self.visible_windows() if w != self.main and w not in self.boxes]
            return wins[0] if len(wins) == 1 else None
        found = wait_until(box, WAIT, "the message box window")
        self.boxes.add(found)
        return found

    def box_texts(self):
        """(title, texts) the box waited for last shows, from its own "texts box" line
        (traced once it is on screen, before it is answered)."""
        rest = self.trace.wait_within(self.box_at, "texts", lambda r: r.startswith("box "),
                                      ("msgbox", "msgbox-result"), what="the texts of the box")
        return split_texts(rest, "box")

    def box_details(self):
        """The lines below the text of the box waited for last (its msgbox-detail line)."""
        kind, rest = self.trace.wait_next(self.box_at, what="the line after the box's")
        self.test.assertEqual(kind, "msgbox-detail", "the box has details")
        return rest

    def texts_after(self, after, kind):
        """(title, texts) of the first "texts KIND" line after the event at index `after`
        (a window opened by what the test did then: the folder chooser), before the next
        page."""
        rest = self.trace.wait_within(after, "texts", lambda r: r.startswith(kind + " "),
                                      ("page",), what="the texts of the %s" % kind)
        return split_texts(rest, kind)

    def open_chooser(self):
        """Clicks Browse; returns the folder chooser's window once it is on screen (its texts
        traced), with its title and texts. What is then typed into it: type_in_chooser."""
        main = self.main_window()
        self.chooser_after = self.trace.last()
        self.click(BROWSE)
        dlg = wait_until(lambda: [x for x in self.visible_windows() if x != main], WAIT,
                         "the folder chooser")[0]
        title, shown = self.texts_after(self.chooser_after, "chooser")
        return dlg, title, shown

    def type_in_chooser(self, text):
        """Types `text` into the open chooser's location entry; returns once the entry shows
        it (a completion may add a final "/")."""
        self.x.xdo("type", "--delay", "40", "--clearmodifiers", text)
        self.trace.wait_within(self.chooser_after, "chooser-entry",
                               lambda t: t.rstrip("/").endswith(text), ("page",),
                               what="the chooser's entry to show %r" % text)

    def answer(self, box, how):
        """Answers a message box with real keys: ok (Return), yes (Alt+Y), no (Alt+N),
        close (Escape)."""
        key = {"ok": "Return", "yes": "alt+y", "no": "alt+n", "close": "Escape"}[how]
        self.key(box, key)
        self.answered_at, result = self.trace.wait_index("msgbox-result",
                                                         what="the message box result")
        return int(result)

    def close_request(self, win):
        """Asks the window manager to close `win`; returns once the wizard has dealt with
        the request (its close-request-done line), or fails at once when it ended."""
        after = self.trace.last()
        run(["wmctrl", "-i", "-c", hex(win)], env=self.x.env)
        self.trace.wait_within(after, "close-request-done", closed_by=("end",),
                               what="the close request dealt with")

    def wm_fence(self, win):
        """Returns once the window manager has dealt with every request the test sent it
        before: it is asked to put `win` above others and back, in turn, and the test waits
        for each to show in the window's state."""
        def state():
            return run(["xprop", "-id", str(win), "_NET_WM_STATE"], env=self.x.env,
                       check=False).stdout.decode()
        for change, shown in (("add", True), ("remove", False)):
            run(["wmctrl", "-i", "-r", hex(win), "-b", change + ",above"], env=self.x.env)
            wait_until(lambda: ("_NET_WM_STATE_ABOVE" in state()) == shown, WAIT,
                       "the window manager to %s the state 'above'" % change)

    # ---- input ---------------------------------------------------------------------

    def activate(self, win):
        self.x.xdo("windowactivate", "--sync", win, check=False, timeout=10)
        self.x.xdo("windowfocus", "--sync", win, timeout=10)

    def page_drawn(self):
        """Whether the page shown last has been drawn (a "drawn" line after its "page"
        line): only then does the wizard take a click on Next, as a user's would land on
        a page they can see. True before any page."""
        kinds = [k for k, _ in self.trace.events()]
        if "page" not in kinds:
            return True
        last_page = len(kinds) - 1 - kinds[::-1].index("page")
        return "drawn" in kinds[last_page + 1:]

    # Two clicks closer together than the toolkit's double-click time (250 ms) are a
    # double click, and the wizard takes the second on Next for no Next: single
    # clicks keep at least this far apart, as a user's do.
    CLICK_GAP = 0.4

    def click(self, pos, win=None):
        win = win or self.main_window()
        if win == self.main_window():
            wait_until(self.page_drawn, WAIT, "the page shown last to be drawn")
        gap = self.CLICK_GAP - (time.monotonic() - getattr(self, "_last_click", -self.CLICK_GAP))
        if gap > 0:
            time.sleep(gap)
        x, y = self.where(pos) if win == self.main_window() else pos
        self.x.xdo("mousemove", "--window", win, x, y, "click", "1")
        self._last_click = time.monotonic()

    CONTROLS = {BACK: "back", NEXT: "next", CANCEL: "cancel", PATH_ENTRY: "entry",
                BROWSE: "browse", OPEN_DESCR_CHECK: "check"}

    def where(self, pos):
        """The point of the main window to click for the control at `pos` (one of the
        positions above): the centre the trace gives for it on the page drawn last, in
        the screen's pixels; `pos` itself where the trace tells nothing."""
        name = self.CONTROLS.get(tuple(pos))
        events = self.trace.events()
        kinds = [k for k, _ in events]
        if name is None or "drawn" not in kinds:
            return pos
        last = len(kinds) - 1 - kinds[::-1].index("drawn")
        start = last
        while start > 0 and kinds[start] != "page":
            start -= 1
        scale = 1
        for kind, rest in events[start:last]:
            if kind == "scale":
                scale = int(rest)
            if kind == "control" and rest.split()[0] == name:
                x, y, w, h = map(int, rest.split()[1:])
                return ((x + w // 2) * scale, (y + h // 2) * scale)
        return pos

    def key(self, win, *keys):
        self.activate(win)
        self.x.xdo("key", "--clearmodifiers", *keys)

    def type_path(self, text):
        """Replaces the directory entry's text by typing."""
        win = self.main_window()
        self.click(PATH_ENTRY, win)
        self.key(win, "ctrl+a", "BackSpace")
        if text:
            self.x.xdo("type", "--delay", "8", "--clearmodifiers", text, timeout=60)

    # ---- pages ---------------------------------------------------------------------

    def wait_page(self, state, text=None, timeout=None):
        """Waits for the next page `state` after the cursor; what that page shows is then
        read from its own events (page_texts, page_details)."""
        self.page_at, rest = self.trace.wait_index("page", lambda r: parse_page(r)[0] == state,
                                                   timeout, "page %s" % state)
        self.page_state = state
        if text is not None:
            self.test.assertEqual(parse_page(rest)[1], text, "main text of page %s" % state)
        return parse_page(rest)[1]

    def page_texts(self):
        """(title, texts) the main window shows on the page waited for last, from that page's
        own "texts main" line (traced once it is drawn): never those of the page after it.
        A page gone before it was drawn fails here at once."""
        rest = self.trace.wait_within(self.page_at, "texts", lambda r: r.startswith("main "),
                                      ("page",), what="the texts of page %s" % self.page_state)
        return split_texts(rest, "main")

    def page_details(self):
        """The lines below the main text of the page waited for last (its details line)."""
        kind, rest = self.trace.wait_next(self.page_at, what="the line after page %s"
                                          % self.page_state)
        self.test.assertEqual(kind, "details", "page %s has details" % self.page_state)
        return rest

    def start_installing(self, entry=None, path=None):
        """Welcome -> Next -> the directory page (its entry checked against `entry`, `path`
        typed into it, each when given) -> Next; returns once the progress page is up."""
        self.wait_page("Welcome")
        self.click(NEXT)
        self.wait_page("SelectPath")
        shown = self.trace.wait("entry")
        if entry is not None:
            self.test.assertEqual(shown, entry)
        if path is not None:
            self.type_path(path)
        self.click(NEXT)
        self.wait_page("Progress")

    def buttons(self):
        """The latest buttons line."""
        lines = self.trace.all("buttons")
        self.test.assertTrue(lines, "no buttons line in the trace")
        return parse_buttons(lines[-1])

    def pages(self):
        return [parse_page(r)[0] for r in self.trace.all("page")]
