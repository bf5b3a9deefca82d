# The installer where users really run it: command lines with the slips people make (a
# directory with a line break, blanks, bytes of another encoding, a language code in capitals,
# a forgotten dash, usecwd out of place), a display that does not answer (a stopped X server,
# a forward that accepts and never replies, as a stale "ssh -X" gives, also one that stops
# answering between vornsetup's look and its window's), a cancel signal while the first box
# is up, and a kit author's copy of vornsetup without its window's program.
import os
import re
import shutil
import signal
import subprocess
import unittest

from fake_display import FakeDisplay, StoppedXvfb
from harness import (EN, HOLD_OPEN_LIB, MB_PLAIN_OK, T2001, T2010, VORNSETUP_GTK2,
                     VORNSETUP_GTK4, WAIT, WITH_GTK4, WITH_WINDOW, PrivateDirsTest, WizardTest,
                     both_windows, kill_group, snapshot, wait_until, wizard_env, write_file)

INSTALLED, CANCELLED, NO_DISPLAY, WOULD_CHANGE, USAGE = 0, 4, 5, 6, 8
SEE_HELP = "Nothing has been changed. The options: vornsetup --help\n"
NEEDS_DISPLAY = "The installation wizard needs a display; start it with -S to install without one.\n"
SILENT = "The display %s did not answer within 10 seconds; no window is shown.\n"
MISSING = ("The wizard's window is the program %s, which must lie beside vornsetup: %s is missing "
           "or may not be run. Copy it there with vornsetup, or start vornsetup with -S to install "
           "without a window.\n")
UNDONE = ("An installation into %s was interrupted. It has been undone: the template directory "
          "is as it was before.")
CODES = "ru, uk, en, lv, lt, bg, de, ro, ka, kk, vi, tr"


class ShippedRun(PrivateDirsTest):
    """The shipped vornsetup (with its windows' programs beside it where `window`), its kit in
    a directory of its own that usecwd finds."""

    window = False

    def setUp(self):
        super().setUp()
        if self.window and not WITH_WINDOW:
            self.skipTest("a build without the window waits for no display")
        self.use_shipped(window=self.window)
        self.cwd = os.path.join(self.root, "cwd")
        os.makedirs(self.cwd)
        self.make_kit({"a.tpl": ("a", T2010), "d/b.tpl": ("b", T2010)},
                      dest=os.path.join(self.cwd, "vornx8.efd"))
        self.started = []
        self.closers = []

    def stop_processes(self):
        for p in self.started:
            kill_group(p)
        for close in reversed(self.closers):
            close()

    def env(self, display=None, **more):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
             "TMPDIR": self.tmp, "LANG": "C.UTF-8", **more}
        if display is not None:
            e["DISPLAY"] = display
        return e

    def start(self, args, display=None, **env):
        p = subprocess.Popen([self.exe] + list(args), env=self.env(display, **env), cwd=self.cwd,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
        self.started.append(p)
        return p

    def finish(self, p):
        """(status, standard output, standard error) of a run that ends by itself."""
        out, err = p.communicate(timeout=WAIT)
        return p.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def run_installer(self, args, display=None, **env):
        return self.finish(self.start(args, display, **env))

    def installed(self):
        return os.path.isfile(os.path.join(self.default_template_dir(), "d", "b.tpl"))


class CommandLineTest(ShippedRun):
    def test_what_the_command_line_cannot_take_is_refused_with_8_naming_it(self):
        # (arguments, the line that says what is wrong)
        dir_line = ("The value of --template-dir holds a line break or another control "
                    "character, which the launcher file cannot record: %s")
        not_text = "The value of --template-dir holds bytes that are not text in the locale's " \
                   "character set: %s"
        blanks = "The value of --template-dir names no directory: it holds only blanks."
        # Each with the kit at hand (usecwd): what was refused would have run.
        cases = [
            (["-S", "--template-dir", "tpl\nConfigurationTemplatesLocation=/elsewhere"],
             dir_line % "tpl\\nConfigurationTemplatesLocation=/elsewhere"),
            (["-S", "--template-dir=tpl\rx"], dir_line % "tpl\\rx"),
            (["-S", "--template-dir", "a\x1b[2Kb"], dir_line % "a\\x1B[2Kb"),
            (["-S", "--template-dir", "t\u0085"], dir_line % "t\\u0085"),
            (["-S", "--template-dir", " "], blanks),
            (["-S", "--template-dir", "  \t "], blanks),
            (["--dry-run", "--template-dir", " "], blanks),
            (["-S", "--template-dir", b"tpl\xff"], not_text % "tpl\\xFF"),
            (["-S", "--template-dir", b"\xc3"], not_text % "\\xC3"),
            (["-S", "--template-dir", b"t\xed\xa0\x80"], not_text % "t\\xED\\xA0\\x80"),
            (["-S", "-Lxx"], "Unknown language for -L: xx (known: %s)." % CODES),
            (["-S", "-L"], "The option -L needs a value."),
            (["-S", "foo"], "Unexpected argument: foo (options begin with - or --)."),
            (["-S", "template-dir", "/x"],
             "Unexpected argument: template-dir; did you mean --template-dir?"),
            (["-Lde", "-S", "--template-dir", "\t"],
             "Der Wert von --template-dir nennt kein Verzeichnis: Er enthält nur Leerzeichen.\n"
             "Es wurde nichts geändert. Die Optionen: vornsetup --help"),
        ]
        cases = [(["usecwd"] + args, line) for args, line in cases]
        cases.append((["-S", "usecwd"],
                      "The word usecwd counts only as the first argument: vornsetup usecwd -S ..."))
        before = snapshot(self.root)
        for args, line in cases:
            with self.subTest(args=args):
                status, out, err = self.run_installer(args)
                if "\n" not in line:
                    line += "\n" + SEE_HELP.rstrip("\n")
                self.assertEqual((USAGE, "", line + "\n"), (status, out, err))
        self.assertEqual(before, snapshot(self.root), "a refused command line touches nothing")
        # The launcher's file holds no second record: the next run plans into the proposal.
        status, out, err = self.run_installer(["usecwd", "--dry-run", "--report", "-"])
        self.assertEqual(WOULD_CHANGE, status, err)
        self.assertIn('"template_directory": "%s"' % self.default_template_dir(), out)

    def test_a_language_code_in_another_form_is_read_as_the_language_and_the_run_says_so(self):
        for code in ("DE", "de_DE", "de_DE.UTF-8"):
            with self.subTest(code=code):
                status, _, err = self.run_installer(["usecwd", "-L" + code, "--dry-run"])
                self.assertEqual(WOULD_CHANGE, status, err)
                lines = err.splitlines()
                self.assertEqual("Der Sprachcode %s wird als de verstanden." % code, lines[0])
                self.assertIn("Würde installiert: " + self.default_template_dir() + "a.tpl",
                              lines)
        status, _, err = self.run_installer(["usecwd", "-Lde", "--dry-run"])
        self.assertEqual(WOULD_CHANGE, status, err)
        self.assertNotIn("Sprachcode", err, "a code taken as given needs no line")


class DisplayWaitTest(ShippedRun):
    """vornsetup with its windows' programs beside it, under a display that does not answer."""

    window = True

    def silent_display(self, **kw):
        display = FakeDisplay(**kw)
        self.closers.append(display.close)
        return display

    def test_a_display_that_never_answers_gets_the_terminal_after_a_bounded_wait(self):
        listener = self.silent_display(answered=0)
        p = self.start(["usecwd", "-S"], listener.display)
        listener.wait_accepted(1)
        status, _, err = self.finish(p)
        self.assertEqual(INSTALLED, status, err)
        self.assertTrue(err.startswith(SILENT % listener.display + EN["success"]), err)
        self.assertTrue(self.installed())
        # Without -S the terminal cannot run: the line says why no window came.
        status, _, err = self.run_installer(["usecwd"], listener.display)
        self.assertEqual((NO_DISPLAY, SILENT % listener.display + NEEDS_DISPLAY), (status, err))

    def test_sigterm_while_the_installer_waits_for_the_display_cancels_it(self):
        for args in (["usecwd", "-S"], ["usecwd"]):
            with self.subTest(args=args):
                listener = self.silent_display(answered=0)
                p = self.start(args, listener.display)
                listener.wait_accepted(1)
                p.send_signal(signal.SIGTERM)
                status, _, err = self.finish(p)
                self.assertEqual(CANCELLED, status, err)
                self.assertTrue(err.startswith(EN["cancel_finish"]), err)
                self.assertFalse(os.path.exists(self.default_template_dir()))
                self.assert_tmp_clean()

    def test_a_stopped_x_server_gets_the_terminal_and_a_signal_meanwhile_cancels(self):
        xvfb = StoppedXvfb(self.root)
        self.closers.append(xvfb.close)

        def holds_a_socket(p):
            # The installer's only socket is the one to the display.
            fds = "/proc/%d/fd" % p.pid
            try:
                return p.poll() is not None or any(
                    os.readlink(os.path.join(fds, fd)).startswith("socket:")
                    for fd in os.listdir(fds))
            except OSError:
                return False

        p = self.start(["usecwd", "-S"], xvfb.display)
        wait_until(lambda: holds_a_socket(p), WAIT, "the installer connecting to the display")
        p.send_signal(signal.SIGTERM)
        status, _, err = self.finish(p)
        self.assertEqual(CANCELLED, status, err)
        self.assertFalse(os.path.exists(self.default_template_dir()))
        status, _, err = self.run_installer(["usecwd", "-S"], xvfb.display)
        self.assertEqual(INSTALLED, status, err)
        self.assertTrue(err.startswith(SILENT % xvfb.display + EN["success"]), err)
        self.assertTrue(self.installed())

    def test_a_display_that_stops_answering_after_the_first_look_holds_no_window_program(self):
        # vornsetup's look is answered and hands the process to the window's program; the
        # server is silent when that program looks, before its toolkit would connect.
        listener = self.silent_display(answered=1)
        p = self.start(["usecwd", "-S"], listener.display)
        listener.wait_accepted(2)
        status, _, err = self.finish(p)
        self.assertEqual(INSTALLED, status, err)
        self.assertTrue(err.startswith(SILENT % listener.display + EN["success"]), err)
        self.assertTrue(self.installed())


class MissingWindowProgramTest(WizardTest):
    """A kit author copied vornsetup alone beside a kit, and starts it on a desktop."""

    def setUp(self):
        super().setUp()
        self.use_shipped(window=False)
        self.make_kit({"a.tpl": ("a", T2010)})

    def run_installer(self, args, env=None):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
             "TMPDIR": self.tmp, "LANG": "C.UTF-8", "DISPLAY": self.x.display, **(env or {})}
        p = subprocess.run([self.exe] + args, env=e, cwd=self.root, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
        return p.returncode, p.stderr.decode()

    def test_the_line_names_the_missing_program_and_where_it_was_looked_for(self):
        gtk2 = os.path.join(self.kitdir, "vornsetup-gtk2")
        cases = [("alone", [], "vornsetup-gtk2")]
        if WITH_GTK4:
            cases.append(("the GTK 4 window chosen", ["--toolkit", "gtk4"], "vornsetup-gtk4"))
        for what, args, program in cases:
            with self.subTest(what):
                status, err = self.run_installer(args)
                path = os.path.join(self.kitdir, program)
                self.assertEqual((NO_DISPLAY, MISSING % (program, path)), (status, err))
        if WITH_WINDOW:
            with self.subTest("a copy that may not be run"):
                shutil.copy2(VORNSETUP_GTK2, gtk2)
                os.chmod(gtk2, 0o644)
                if WITH_GTK4:
                    shutil.copy2(VORNSETUP_GTK4, os.path.join(self.kitdir, "vornsetup-gtk4"))
                    os.chmod(os.path.join(self.kitdir, "vornsetup-gtk4"), 0o644)
                status, err = self.run_installer([])
                self.assertEqual((NO_DISPLAY, MISSING % ("vornsetup-gtk2", gtk2)), (status, err))
        # With -S the terminal installs as it always did.
        status, err = self.run_installer(["-S"])
        self.assertEqual(INSTALLED, status, err)
        self.assertTrue(err.startswith(EN["success"]), err)


class SignalBeforeTheInstallationTest(WizardTest):
    """A cancel signal while the window shows what comes before the installation."""

    def leave_interrupted_installation(self):
        """Kills an unattended run at its gate: the next start undoes it first, in a box."""
        shutil.rmtree(os.path.join(self.root, "templates"), ignore_errors=True)
        for gate in (getattr(self, "gate_waiting", ""), getattr(self, "gate_release", "")):
            if os.path.exists(gate):
                os.remove(gate)
        self.tmpl = self.prepare_template_dir({"a-old.txt": ("old a", T2001),
                                               "mine.txt": ("the user's own", T2001)})
        self.gated_kit()
        self.before = snapshot(self.tmpl)
        env = wizard_env(self, os.path.join(self.root, "killed.trace"), {"DISPLAY": None})
        killed = subprocess.Popen([self.exe, "-S"], env=env, cwd=self.root,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_until(lambda: os.path.exists(self.gate_waiting) or killed.poll() is not None,
                       WAIT, "the worker at the gate")
            self.assertIsNone(killed.poll(), "the run ended before the gate")
        finally:
            kill_group(killed)
        os.remove(self.gate_waiting)
        self.assertNotEqual(self.before, snapshot(self.tmpl), "killed before it changed anything")
        # A run that gets to install is not held: it would end, installed.
        self.open_gate()

    @both_windows
    def test_sigterm_while_the_recovery_box_is_up_cancels_and_installs_nothing(self):
        for args in (["-S"], []):
            with self.subTest(args=args):
                self.leave_interrupted_installation()
                files = os.path.join(self.root, "files-%d.log" % len(args))
                w = self.start(args, name="after-%d" % len(args),
                               env={"VORNSEAM_FILE_LOG": files})
                w.message_box(UNDONE % self.tmpl, MB_PLAIN_OK)
                w.proc.send_signal(signal.SIGTERM)
                w.assert_ended_cleanly(status=CANCELLED)
                self.assertEqual([], w.trace.all("page"), "the wizard appeared after the signal")
                self.assertFalse(os.path.exists(files), "the installation started")
                self.assertEqual(self.before, snapshot(self.tmpl))
                self.assertFalse(os.path.exists(self.default_template_dir()))

    @both_windows
    def test_a_signal_held_through_the_initial_checks_cancels_before_the_worker_starts(self):
        # The initial checks read the all-users launcher file; a test double preloaded
        # into the wizard holds that open until the test releases it.
        if not (HOLD_OPEN_LIB and os.path.exists(HOLD_OPEN_LIB)):
            self.skipTest("the hold_open test double is not built")
        tmpl = self.prepare_template_dir({"keep.txt": ("untouched", T2001)})
        self.make_kit({"a.txt": "a", "d/b.txt": "b"})
        all_users = os.path.join(self.home, ".vornx8", ".Vorn", "vornstart", "vornstart.cfg")
        write_file(all_users, "Launcher=setting\n")
        waiting = os.path.join(self.root, "open-waiting")
        release = os.path.join(self.root, "open-release")
        self.log_files_reached()
        before = snapshot(tmpl)
        w = self.start(["-S"], env={
            "LD_PRELOAD": HOLD_OPEN_LIB, "VORN_HOLD_OPEN": self.home + "/.vornx8//.Vorn/vornstart/vornstart.cfg",
            "VORN_HOLD_WAITING": waiting, "VORN_HOLD_RELEASE": release})
        try:
            wait_until(lambda: os.path.exists(waiting) or not w.running(), WAIT,
                       "the initial checks opening the all-users launcher file")
            self.assertTrue(w.running())
            w.proc.send_signal(signal.SIGTERM)
        finally:
            write_file(release, "")
        w.assert_ended_cleanly(status=CANCELLED)
        self.assertFalse(os.path.exists(self.files_log), "the installation started")
        self.assertEqual(before, snapshot(tmpl))
        self.assert_tmp_clean()


if __name__ == "__main__":
    unittest.main()
