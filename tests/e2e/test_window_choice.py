# The choice between the two windows: GTK+ 2 by default, GTK 4 with --toolkit gtk4 or
# VORNSETUP_TOOLKIT=gtk4 (the command line wins); a value only chooses between the two
# programs beside vornsetup, never names one. Where the chosen window cannot open a
# display and the other can (a Wayland session without X), the other is shown and a line
# says so; the GTK 4 window then runs natively on Wayland.
import os
import shutil
import subprocess
import unittest

from fake_display import FakeDisplay
from harness import (EN, GATE_DIR, T2010, VORNSETUP_GTK4, VORNSETUP_GTK4_SEAMS, WAIT, WITH_GTK4,
                     WITH_WINDOW, PrivateDirsTest, Trace, WaylandCompositor, WizardTest,
                     executable, kill_group, run, wait_until)

CANCELLED, USAGE = 4, 8
# Stands in for a window's program: records which one ran, with its arguments.
WINDOW_STANDIN = """#!/bin/sh
printf '%%s\\n' '%s' "$@" > '%s'
exit 3
"""


def fallback_line(wanted, used):
    return "The %s window cannot open a display here; the %s window is shown instead.\n" % (
        wanted, used)


class WindowProgramsTest(PrivateDirsTest):
    """The shipped vornsetup with stand-ins for the two window programs beside it."""

    def setUp(self):
        super().setUp()
        self.use_shipped(window=False)
        self.marker = os.path.join(self.root, "window-program-ran")
        # A display whose server answers: vornsetup looks before it hands the process over.
        self.answering = FakeDisplay()
        self.display = self.answering.display

    def stop_processes(self):
        self.answering.close()

    def standins(self, *names):
        for name in names:
            executable(os.path.join(self.kitdir, "vornsetup-" + name),
                       WINDOW_STANDIN % (name, self.marker))

    def run_wizard(self, args, env):
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                "TMPDIR": self.tmp, "LANG": "C.UTF-8", **env}
        if os.path.exists(self.marker):
            os.remove(self.marker)
        p = subprocess.run([self.exe] + list(args), env=full, cwd=self.root,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=WAIT)
        ran = None
        if os.path.exists(self.marker):
            with open(self.marker) as f:
                ran = f.read().splitlines()
        return p.returncode, ran, p.stderr.decode()


@unittest.skipUnless(WITH_WINDOW and WITH_GTK4, "a build with both windows")
class WindowChoiceTest(WindowProgramsTest):
    """The choice and its fallback."""

    def test_the_command_line_or_the_environment_chooses_the_window(self):
        self.standins("gtk2", "gtk4")
        x = {"DISPLAY": self.display}
        wayland = {"WAYLAND_DISPLAY": "wayland-0"}
        # (what, arguments, environment, the program that ran, the line on stderr)
        cases = [
            ("the default", [], x, "gtk2", ""),
            ("--toolkit gtk4", ["--toolkit", "gtk4"], x, "gtk4", ""),
            ("--toolkit=gtk2", ["--toolkit=gtk2"], x, "gtk2", ""),
            ("the environment", [], dict(x, VORNSETUP_TOOLKIT="gtk4"), "gtk4", ""),
            ("the command line wins", ["--toolkit", "gtk2"], dict(x, VORNSETUP_TOOLKIT="gtk4"),
             "gtk2", ""),
            ("a value it does not know is no choice", [],
             dict(x, VORNSETUP_TOOLKIT="/bin/sh"), "gtk2", ""),
            ("Wayland alone: the default gives way", [], wayland, "gtk4",
             fallback_line("gtk2", "gtk4")),
            ("Wayland alone: the chosen GTK+ 2 gives way", ["--toolkit", "gtk2"], wayland, "gtk4",
             fallback_line("gtk2", "gtk4")),
            ("Wayland alone, GTK 4 chosen", [], dict(wayland, VORNSETUP_TOOLKIT="gtk4"), "gtk4",
             ""),
        ]
        for what, args, env, program, line in cases:
            with self.subTest(what):
                status, ran, err = self.run_wizard(args, env)
                self.assertEqual(3, status, err)  # the stand-in took the process over
                self.assertEqual([program] + args, ran)
                self.assertEqual(line, err)

    def test_a_chosen_window_that_is_not_there_gives_way_to_the_other(self):
        self.standins("gtk2")
        status, ran, err = self.run_wizard(["--toolkit", "gtk4"], {"DISPLAY": self.display})
        self.assertEqual(3, status, err)
        self.assertEqual(["gtk2", "--toolkit", "gtk4"], ran)
        self.assertEqual(fallback_line("gtk4", "gtk2"), err)


class ToolkitOptionTest(WindowProgramsTest):
    """What holds in every build, the terminal-only one too: --toolkit and --help."""

    def test_an_unknown_window_is_a_usage_error_and_nothing_starts(self):
        self.standins("gtk2", "gtk4")
        for value in ("qt", "./vornsetup-gtk4", os.path.join(self.kitdir, "vornsetup-gtk4")):
            with self.subTest(value=value):
                status, ran, err = self.run_wizard(["--toolkit", value], {"DISPLAY": ":0"})
                self.assertEqual(USAGE, status)
                self.assertIsNone(ran)
                self.assertEqual("Unknown window for --toolkit: %s (known: gtk2, gtk4).\n"
                                 "Nothing has been changed. The options: vornsetup --help\n"
                                 % value, err)

    def test_help_names_the_choice(self):
        out = subprocess.run([self.exe, "--help"], stdout=subprocess.PIPE,
                             env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}).stdout.decode()
        self.assertIn("[--toolkit gtk2|gtk4]", out)
        self.assertIn("VORNSETUP_TOOLKIT", out)


@unittest.skipUnless(WITH_WINDOW and WITH_GTK4, "a build with both windows")
class WaylandSessionTest(PrivateDirsTest):
    """A desktop without X: only a Wayland compositor, the real programs beside vornsetup."""

    def setUp(self):
        super().setUp()
        self.use_shipped()
        self.make_kit({"a.txt": ("a", T2010), "sub/b.txt": ("b", T2010)},
                      [("en", "P", "V", "a.txt")])
        self.wayland = WaylandCompositor(self.root)

    def stop_processes(self):
        self.wayland.close()

    def test_the_gtk4_window_runs_natively_where_only_wayland_is(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "TMPDIR": self.tmp, "LANG": "C.UTF-8", "GTK_A11Y": "none",
               "GSETTINGS_BACKEND": "memory", "WAYLAND_DEBUG": "1", **self.wayland.env}
        # Silent: the window runs the installation without a click.
        p = subprocess.run([self.exe, "-S"], env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT * 2)
        err = p.stderr.decode(errors="replace")
        self.assertEqual(0, p.returncode, err[-2000:])
        self.assertTrue(err.startswith(fallback_line("gtk2", "gtk4")), err[:500])
        # The window was a toplevel of the compositor (the protocol's own log).
        self.assertIn("xdg_wm_base@", err)
        self.assertIn("get_toplevel", err)
        target = self.default_template_dir()
        self.assertTrue(os.path.isfile(os.path.join(target, "sub", "b.txt")))


@unittest.skipUnless(WITH_GTK4 and VORNSETUP_GTK4_SEAMS, "a build with the GTK 4 window")
class WaylandWalkTest(PrivateDirsTest):
    """The GTK 4 window natively on a Wayland output of scale 1 and of 2, walked through
    its pages by its buttons' accessible actions (a compositor takes no input from a
    test, a screen reader's clicks it does): every text of every page drawn lies inside
    its box and the window, in the user's font (never shrunk), and the files land."""

    def setUp(self):
        super().setUp()
        from test_accessibility import SYSTEM_PYTHON, TREE_READER, private_session_bus
        if run([SYSTEM_PYTHON, "-c", "import pyatspi"], check=False).returncode != 0:
            self.skipTest("the AT-SPI bindings (python3-pyatspi) are not installed")
        self.python, self.reader = SYSTEM_PYTHON, TREE_READER
        self.bus, self.bus_address = private_session_bus(self.root, self.home)
        self.wayland = None

    def stop_processes(self):
        if self.wayland:
            self.wayland.close()
        kill_group(self.bus)

    def press(self, pid, button):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "DBUS_SESSION_BUS_ADDRESS": self.bus_address}
        wait_until(lambda: subprocess.run([self.python, self.reader, str(pid), "--press", button],
                                          env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, timeout=60).returncode == 0,
                   WAIT, "a click on %r" % button, interval=0.3)

    def test_the_walk_on_a_wayland_output_at_scale_1_and_2(self):
        # Held at the gate, the progress page stays until it has been drawn.
        self.gated_kit([("en", "P", "V", "a-old.txt")])
        shutil.copy2(VORNSETUP_GTK4_SEAMS, self.exe)
        for scale in (1, 2):
            with self.subTest(scale=scale):
                for f in (self.gate_waiting, self.gate_release):
                    if os.path.exists(f):
                        os.remove(f)
                self.wayland = WaylandCompositor(os.path.join(self.root, "wl%d" % scale), scale)
                target = os.path.join(self.root, "t%d" % scale)
                os.makedirs(target)  # proposed: the launcher's first writable directory
                os.makedirs(os.path.dirname(self.config_path()), exist_ok=True)
                with open(self.config_path(), "w") as f:
                    f.write("ConfigurationTemplatesLocation=%s\n" % target)
                trace = Trace(os.path.join(self.root, "trace%d" % scale))
                env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                       "TMPDIR": self.tmp, "LANG": "C.UTF-8", "GSETTINGS_BACKEND": "memory",
                       "VORNSETUP_TRACE": trace.path,
                       "DBUS_SESSION_BUS_ADDRESS": self.bus_address, **self.seam_env,
                       **self.wayland.env}
                p = subprocess.Popen([self.exe], env=env, cwd=self.root,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    for page, button in (("Welcome", "Next >"), ("SelectPath", "Next >"),
                                         ("Progress", None), ("SuccessFinal", "Finish")):
                        trace.wait("drawn", lambda r: r == page, timeout=60)
                        if button:
                            self.press(p.pid, button)
                        else:
                            wait_until(lambda: os.path.exists(self.gate_waiting), WAIT, "the gate")
                            self.open_gate()
                    self.assertEqual(0, p.wait(timeout=WAIT))
                finally:
                    kill_group(p)
                    self.wayland.close()
                self.assertTrue(os.path.isfile(os.path.join(target, GATE_DIR, "x.tpl")))
                self.assert_texts_fit(trace, scale)

    def assert_texts_fit(self, trace, scale):
        fits, drawn = [], []
        for kind, rest in trace.events():
            if kind == "fit":
                fits.append(rest.split())
            elif kind == "scale":
                self.assertEqual(scale, int(rest), "the window at the output's scale")
            elif kind == "window":
                win_w, win_h = map(int, rest.split()[:2])
            elif kind == "drawn":
                drawn.append(rest)
                self.assertGreaterEqual((win_w, win_h), (500, 360))
                for name, x, width, height, boxw, boxh, y, size in fits:
                    where = "scale %d: %s on %s" % (scale, name, rest)
                    self.assertLessEqual(int(width), int(boxw), where + " is wider than its box")
                    self.assertLessEqual(int(x) + int(width), win_w, where + " runs past the window")
                    self.assertGreaterEqual(float(size), 10, where + " is shrunk")
                fits = []
        for page in ("Welcome", "SelectPath", "Progress", "SuccessFinal"):
            self.assertIn(page, drawn)


@unittest.skipUnless(WITH_WINDOW and WITH_GTK4, "a build with both windows")
class ChosenWindowOnXTest(WizardTest):
    """--toolkit gtk4 on X: the process becomes the GTK 4 window's program, and its
    window shows the wizard's title."""

    def test_the_process_becomes_the_gtk4_program_and_its_window_appears(self):
        self.use_shipped()
        self.make_kit({"a.txt": ("a", T2010)})
        w = self.start(["--toolkit", "gtk4"], env={"GDK_BACKEND": "x11", "GTK_A11Y": "none",
                                                   "GSETTINGS_BACKEND": "memory"})
        exe = lambda: os.path.basename(os.readlink("/proc/%d/exe" % w.proc.pid))
        wait_until(lambda: exe() == "vornsetup-gtk4", WAIT, "the GTK 4 program")
        win = wait_until(w.visible_windows, WAIT, "the window")[0]
        self.assertEqual(EN["title"], w.window_name(win))
        w.proc.terminate()  # a terminating signal cancels, as in the GTK+ 2 window
        self.assertEqual(CANCELLED, w.wait_exit())
