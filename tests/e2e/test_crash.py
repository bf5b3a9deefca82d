# A killed installation is undone at the next start: the real binary is held
# mid-installation by the engine's seam, killed with SIGKILL, and started
# again without a kit at all (unattended) or with its window; the template
# directory must be as it was, the start must say so, and nothing may be left
# in the state directory or TMPDIR. Two installers into one directory: the
# second is refused with its message and the first completes untouched.
import os
import re
import stat
import subprocess
import unittest

from harness import (EN, GATE_DIR, GATE_INDEX, KIT_FILES, MB_ERROR_OK, MB_PLAIN_OK, T2001, T2010,
                     WAIT, PrivateDirsTest, WizardTest, kill_group, snapshot, wait_until,
                     wizard_env, write_file)

INSTALLED, FAILED, KIT_UNUSABLE = 0, 1, 2

UNDONE = ("An installation into %s was interrupted. It has been undone: the template directory "
          "is as it was before.")
IN_USE = ("Another installation into %s is running, or an interrupted one could not be undone. "
          "Template directory has not been changed.")


class CrashFixture:
    """A populated template directory (older versions of kit files: a 0755 one, a dot-named
    one, one in a dot-named directory, and a file of the user's) and a kit that replaces them
    before the worker is held at its gate, with many files after the gate."""

    def populate(self):
        self.tmpl = self.prepare_template_dir({
            "a-old.txt": ("old a", T2001),
            ".hidden.cfg": ("old hidden", T2001),
            ".conf/inner.cfg": ("old inner", T2001),
            "run.sh": ("#!/bin/sh\necho old\n", T2001),
            "mine.txt": ("the user's own", T2001),
        })
        os.chmod(os.path.join(self.tmpl, "run.sh"), 0o755)
        files = {"a-old.txt": ("new a", T2010), ".hidden.cfg": ("new hidden", T2010),
                 ".conf/inner.cfg": ("new inner", T2010), "run.sh": ("#!/bin/sh\necho new\n", T2010)}
        for i in range(GATE_INDEX - len(files)):
            files["b%02d.tpl" % i] = "before the gate %d\n" % i
        files[GATE_DIR + "/x.tpl"] = "behind the gate"
        for i in range(KIT_FILES - GATE_INDEX - 1):
            files["set%02d/file%05d.tpl" % (i % 10, i)] = ("template %d\n" % i) * 20
        self.kit = self.make_kit(files, [("en", "Big", "Vorn", "a-old.txt")])
        self.gate_waiting = os.path.join(self.root, "gate-waiting")
        self.gate_release = os.path.join(self.root, "gate-release")
        self.use_seams(HOLD_DIR=GATE_DIR, HOLD_WAITING=self.gate_waiting,
                       HOLD_RELEASE=self.gate_release)
        self.before = snapshot(self.tmpl)
        self.mode_before = stat.S_IMODE(os.lstat(os.path.join(self.tmpl, "run.sh")).st_mode)

    def state_folder(self):
        return os.path.join(self.home, ".local", "state", "vornsetup")

    def journals_left(self):
        folder = self.state_folder()
        if not os.path.isdir(folder):
            return []
        return sorted(n for n in os.listdir(folder) if n.startswith(("qxstp", "lock-")))

    def assert_as_before(self):
        self.assertEqual(snapshot(self.tmpl), self.before, "the template directory as before")
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.tmpl, "run.sh")).st_mode),
                         self.mode_before)
        self.assertEqual(self.journals_left(), [], "journal, backup or lock left behind")
        self.assert_tmp_clean()

    def assert_half_updated(self):
        # The files of the batch before the gate are written at their temporary
        # names (they take their paths once the whole batch is written).
        temps = [n for n in os.listdir(self.tmpl) if n.startswith(".vorn")]
        self.assertTrue(temps, "killed before it changed anything")
        self.assertTrue(self.journals_left(), "no journal while the installation ran")

    def assert_recovery_logged(self, err, outcome):
        """The start's message names the recovery's own log, beside the runs' logs, which says
        which journal and directory, and the outcome."""
        m = re.search(r"\nWhat the recovery did is written in (\S+)\n", err)
        self.assertIsNotNone(m, err)
        path = m.group(1)
        self.assertEqual(os.path.dirname(path), os.path.join(self.state_folder(), "logs"))
        self.assertTrue(os.path.basename(path).startswith("recovery-"), path)
        with open(path) as f:
            log = f.read()
        self.assertIn("\njournal: " + os.path.join(self.state_folder(), "qxstp"), log)
        self.assertIn("\ntemplate directory: %s\n" % self.tmpl, log)
        self.assertTrue(log.endswith("\noutcome: %s\n" % outcome), log)

    def start_unattended(self, name):
        err = open(os.path.join(self.root, name + ".stderr"), "wb")
        proc = subprocess.Popen([self.exe, "-S"], env=wizard_env(self, os.path.join(self.root, name + ".trace")),
                                cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, start_new_session=True)
        err.close()
        self.procs_started.append(proc)
        return proc

    def stderr_of(self, name):
        with open(os.path.join(self.root, name + ".stderr"), "rb") as f:
            return f.read().decode("utf-8", errors="replace")


class UnattendedCrashTest(CrashFixture, PrivateDirsTest):
    def setUp(self):
        super().setUp()
        self.procs_started = []

    def stop_processes(self):
        for p in self.procs_started:
            kill_group(p)
            p.wait()

    def kill_at_the_gate(self):
        proc = self.start_unattended("killed")
        wait_until(lambda: os.path.exists(self.gate_waiting) or proc.poll() is not None, WAIT,
                   "the worker at the gate")
        self.assertIsNone(proc.poll(), "the installer ended before the gate")
        kill_group(proc)
        proc.wait()
        os.remove(self.gate_waiting)

    def test_kill_9_during_an_update_then_a_start_without_a_kit_puts_the_directory_back(self):
        self.populate()
        self.kill_at_the_gate()
        self.assert_half_updated()
        os.remove(self.kit)
        proc = self.start_unattended("after")
        self.assertEqual(proc.wait(timeout=WAIT), KIT_UNUSABLE)
        err = self.stderr_of("after")
        self.assertIn(UNDONE % self.tmpl + "\n", err)
        self.assertIn(EN["no_source"], err)
        self.assert_as_before()
        self.assert_recovery_logged(err, "undone 1, completed 0, kept 0, left as they were 0")

    def test_a_second_installer_into_the_same_directory_is_refused_and_the_first_completes(self):
        self.populate()
        first = self.start_unattended("first")
        wait_until(lambda: os.path.exists(self.gate_waiting) or first.poll() is not None, WAIT,
                   "the first installer at the gate")
        self.assertIsNone(first.poll())
        second = self.start_unattended("second")
        self.assertEqual(second.wait(timeout=WAIT), FAILED)
        self.assertIn(IN_USE % self.tmpl + "\n", self.stderr_of("second"))
        self.assertNotIn("interrupted. It has been undone", self.stderr_of("second"),
                         "the living installer's journal was taken for an abandoned one")
        self.open_gate()
        self.assertEqual(first.wait(timeout=WAIT), INSTALLED, self.stderr_of("first"))
        with open(os.path.join(self.tmpl, "a-old.txt")) as f:
            self.assertEqual(f.read(), "new a")
        with open(os.path.join(self.tmpl, GATE_DIR, "x.tpl")) as f:
            self.assertEqual(f.read(), "behind the gate")
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.tmpl, "run.sh")).st_mode), 0o755)
        self.assertEqual(self.journals_left(), [])
        self.assert_tmp_clean()


class WindowCrashTest(CrashFixture, WizardTest):
    def setUp(self):
        super().setUp()
        self.procs_started = []

    def test_killed_window_then_started_again_shows_the_box_and_the_directory_as_before(self):
        self.populate()
        w = self.start(name="killed")
        w.start_installing(path=self.tmpl)
        wait_until(lambda: os.path.exists(self.gate_waiting) or not w.running(), WAIT,
                   "the worker at the gate")
        self.assertTrue(w.running())
        kill_group(w.proc)
        w.proc.wait()
        os.remove(self.gate_waiting)
        self.assert_half_updated()

        again = self.start(name="again")
        box = again.message_box(UNDONE % self.tmpl, MB_PLAIN_OK)
        self.assertEqual(again.trace.all("page"), [], "the box comes before the first page")
        self.assert_as_before()
        again.answer(box, "ok")
        again.wait_page("Welcome")


if __name__ == "__main__":
    unittest.main()
