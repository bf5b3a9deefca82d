# The shipped vornsetup's choice of a front end: where a display is named it hands the
# process over to the window's own program beside it (same pid, same arguments), and in
# every other case (no display, a dry run, no such program, a build without the window)
# the terminal runs; the command line is answered before, so a usage error never gets
# that far. With a real display, a SIGTERM right after the start ends through the cancel
# path, also while the window's program is still being loaded.
import os
import signal
import subprocess
import unittest

from fake_display import FakeDisplay
from harness import (EN, T2010, VORNSETUP_GTK2, WAIT, WITH_WINDOW, PrivateDirsTest, WizardTest,
                     executable, sigterm_after_first_instruction, snapshot, wait_until)

INSTALLED, KIT_UNUSABLE, CANCELLED, NO_DISPLAY, WOULD_CHANGE, USAGE = 0, 2, 4, 5, 6, 8
NEEDS_DISPLAY = "The installation wizard needs a display; start it with -S to install without one.\n"
KIT_MISSING = "Distribution kit file vornx8.efd not found."
WINDOW_MISSING = ("The wizard's window is the program vornsetup-gtk2, which must lie beside "
                  "vornsetup: %s is missing or may not be run. Copy it there with vornsetup, or "
                  "start vornsetup with -S to install without a window.\n")

# Stands in for the window's program: records its pid and its arguments, one a line.
WINDOW_STANDIN = """#!/bin/sh
printf '%%s\\n' "$$" "$@" > '%s'
exit 3
"""


def free_display():
    """A display name no X server answers on."""
    for n in range(4000, 5000):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return ":%d" % n
    raise AssertionError("no free display number")


class FrontEndChoiceTest(PrivateDirsTest):
    def setUp(self):
        super().setUp()
        self.use_shipped(window=False)
        self.window_program = os.path.join(self.kitdir, "vornsetup-gtk2")
        self.marker = os.path.join(self.root, "window-program-ran")
        # A display whose server answers: vornsetup looks before it hands the process over.
        self.answering = FakeDisplay()
        self.display = self.answering.display

    def stop_processes(self):
        self.answering.close()

    def run_wizard(self, args, display):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "TMPDIR": self.tmp, "LANG": "C.UTF-8"}
        if display is not None:
            env["DISPLAY"] = display
        p = subprocess.Popen([self.exe] + list(args), env=env, cwd=self.root,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        out, err = p.communicate(timeout=WAIT)
        return p.pid, p.returncode, out.decode(), err.decode()

    def window_standin(self, mode=0o755):
        executable(self.window_program, WINDOW_STANDIN % self.marker)
        os.chmod(self.window_program, mode)

    @unittest.skipUnless(WITH_WINDOW, "a build without the window hands nothing over")
    def test_a_named_display_hands_the_process_to_the_window_program_same_pid_same_arguments(self):
        self.window_standin()
        args = ["usecwd", "-Lde", "--template-dir", "/srv/a dir", "--report=-"]
        pid, status, out, err = self.run_wizard(args, self.display)
        self.assertEqual(3, status, err)  # the stand-in's own status: it took the process over
        with open(self.marker) as f:
            self.assertEqual([str(pid)] + args, f.read().splitlines())
        self.assertEqual(("", ""), (out, err))

    def test_what_never_hands_the_process_over(self):
        # (what, arguments, DISPLAY, the stand-in's mode, status, standard output has)
        cases = [
            ("no display", ["-S"], None, 0o755, KIT_UNUSABLE, ""),
            ("an empty DISPLAY", ["-S"], "", 0o755, KIT_UNUSABLE, ""),
            ("a dry run tells on the terminal", ["-S", "--dry-run"], ":0", 0o755, KIT_UNUSABLE, ""),
            ("a usage error is answered first", ["--templatedir", "/x"], ":0", 0o755, USAGE, ""),
            ("--help is answered first", ["--help"], ":0", 0o755, INSTALLED, "Usage: vornsetup"),
            ("--version is answered first", ["--version"], ":0", 0o755, INSTALLED, "vornsetup "),
            ("a program that may not be run", ["-S"], self.display, 0o644, KIT_UNUSABLE, ""),
        ]
        if not WITH_WINDOW:
            cases.append(("a build without the window", ["-S"], ":0", 0o755, KIT_UNUSABLE, ""))
        for what, args, display, mode, status, out_has in cases:
            with self.subTest(what):
                self.window_standin(mode)
                _, got, out, err = self.run_wizard(args, display)
                self.assertEqual(status, got, err)
                self.assertIn(out_has, out)
                self.assertFalse(os.path.exists(self.marker), "the window's program ran")
                if status == KIT_UNUSABLE:
                    self.assertTrue(err.startswith(KIT_MISSING), err)

    def test_without_the_window_program_a_named_display_gets_the_terminal(self):
        self.make_kit({"a.tpl": ("a", T2010)})
        _, status, _, err = self.run_wizard([], self.display)
        expected = WINDOW_MISSING % self.window_program if WITH_WINDOW else NEEDS_DISPLAY
        self.assertEqual((NO_DISPLAY, expected), (status, err))
        _, status, _, err = self.run_wizard(["-S"], self.display)
        self.assertEqual(INSTALLED, status, err)
        self.assertTrue(err.startswith(EN["success"]), err)
        self.assertTrue(os.path.isfile(os.path.join(self.default_template_dir(), "a.tpl")))

    @unittest.skipUnless(WITH_WINDOW and VORNSETUP_GTK2, "needs the program of the window")
    def test_a_named_display_that_cannot_be_opened_gets_the_terminal(self):
        self.use_shipped()
        self.make_kit({"a.tpl": ("a", T2010)})
        display = free_display()
        _, status, _, err = self.run_wizard([], display)
        self.assertEqual((NO_DISPLAY, NEEDS_DISPLAY), (status, err))
        before = snapshot(self.home)
        _, status, out, err = self.run_wizard(["-S", "--dry-run"], display)
        self.assertEqual(WOULD_CHANGE, status, err)
        self.assertEqual(before, snapshot(self.home))
        _, status, _, err = self.run_wizard(["-S"], display)
        self.assertEqual(INSTALLED, status, err)
        self.assertTrue(err.startswith(EN["success"]), err)


class WindowProgramSignalTest(WizardTest):
    def setUp(self):
        super().setUp()
        if not VORNSETUP_GTK2:
            self.skipTest("needs the program of the window")
        self.use_shipped()
        self.make_kit({"a.tpl": ("a", T2010)})
        self.window_program = os.path.join(self.kitdir, "vornsetup-gtk2")

    def start_wizard(self, name="wizard"):
        # The shipped vornsetup (self.exe) in the test's X server, ended by stop_processes.
        return self.start([], name=name).proc

    def runs_window_program(self, pid):
        try:
            return os.readlink("/proc/%d/exe" % pid) == self.window_program
        except OSError:
            return False

    def test_the_window_program_keeps_the_pid_and_a_signal_cancels_it(self):
        proc = self.start_wizard()
        wait_until(lambda: self.runs_window_program(proc.pid) or proc.poll() is not None, WAIT,
                   "the window's program in the wizard's process")
        wait_until(lambda: self.x.xdo("search", "--onlyvisible", "--pid", str(proc.pid),
                                      check=False).strip() or proc.poll() is not None,
                   WAIT, "the wizard's window")
        self.assertIsNone(proc.poll(), "the wizard ended by itself")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(CANCELLED, proc.wait(timeout=WAIT))
        self.assertFalse(os.path.exists(self.default_template_dir()))
        self.assert_tmp_clean()

    def test_sigterm_at_once_after_the_start_ends_through_the_cancel_path(self):
        # From vornsetup's first instruction on the signal waits, held, across the exec
        # and while the window's program loads its toolkit, until the window takes it up.
        statuses = []
        for attempt in range(30):
            proc = self.start_wizard("wizard%d" % attempt)
            statuses.append(sigterm_after_first_instruction(proc, (attempt % 16) / 1000.0))
        self.assertEqual([CANCELLED] * len(statuses), statuses)
        self.assertFalse(os.path.exists(self.default_template_dir()))
        self.assert_tmp_clean()


if __name__ == "__main__":
    unittest.main()
