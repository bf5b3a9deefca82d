# Spellings of one template directory with the real binary: a run given
# "DIR/nx/../templates" (nx missing) and killed with SIGKILL is undone by the
# next start, which names the directory in its one resolved spelling; nx is
# never made, and a later run spelled plainly installs and records that one
# spelling. Two installers into one directory through two spellings, or
# through a bind mount (root only): the second is refused while the first
# holds the directory, and the first completes.
import os
import subprocess
import unittest

from harness import (PrivateDirsTest, T2001, WAIT, kill_group, run, snapshot, wait_until,
                     wizard_env)

INSTALLED, FAILED = 0, 1

UNDONE = ("An installation into %s was interrupted. It has been undone: the template directory "
          "is as it was before.")
IN_USE = ("Another installation into %s is running, or an interrupted one could not be undone. "
          "Template directory has not been changed.")


class RecoverySpellingsTest(PrivateDirsTest):
    def setUp(self):
        super().setUp()
        self.procs_started = []
        self.tmpl = self.prepare_template_dir({"a-old.txt": ("old a", T2001),
                                               "mine.txt": ("the user's own", T2001)})
        self.gated_kit()
        self.before = snapshot(self.tmpl)

    def stop_processes(self):
        for p in self.procs_started:
            kill_group(p)
            p.wait()

    def start(self, name, template_dir):
        err = open(os.path.join(self.root, name + ".stderr"), "wb")
        proc = subprocess.Popen([self.exe, "-S", "--template-dir", template_dir],
                                env=wizard_env(self, os.path.join(self.root, name + ".trace")),
                                cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, start_new_session=True)
        err.close()
        self.procs_started.append(proc)
        return proc

    def stderr_of(self, name):
        with open(os.path.join(self.root, name + ".stderr"), "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def at_the_gate(self, proc):
        wait_until(lambda: os.path.exists(self.gate_waiting) or proc.poll() is not None, WAIT,
                   "the installer at the gate")
        self.assertIsNone(proc.poll(), "the installer ended before the gate")

    def test_a_run_spelled_through_a_missing_level_is_undone_in_one_spelling_and_makes_nothing_outside(self):
        spelled = os.path.join(self.root, "nx", "..", "templates")
        killed = self.start("killed", spelled)
        self.at_the_gate(killed)
        self.assertFalse(os.path.exists(os.path.join(self.root, "nx")), "nx made outside")
        kill_group(killed)
        killed.wait()
        os.remove(self.gate_waiting)
        self.open_gate()

        plain = self.start("plain", self.tmpl)
        self.assertEqual(plain.wait(timeout=WAIT), INSTALLED, self.stderr_of("plain"))
        err = self.stderr_of("plain")
        self.assertIn(UNDONE % self.tmpl + "\n", err, "the interrupted run was not undone first")
        self.assertNotIn("nx", err)
        with open(os.path.join(self.tmpl, "a-old.txt")) as f:
            self.assertEqual(f.read(), "new a")
        with open(os.path.join(self.tmpl, "mine.txt")) as f:
            self.assertEqual(f.read(), "the user's own")
        self.assertFalse(os.path.exists(os.path.join(self.root, "nx")), "nx made outside")
        self.assertIn(b"ConfigurationTemplatesLocation=%s\n" % self.tmpl.encode(),
                      self.read_config())
        self.assertNotIn(b"/nx/", self.read_config())
        state = os.path.join(self.home, ".local", "state", "vornsetup")
        self.assertEqual(sorted(n for n in os.listdir(state) if n.startswith(("qxstp", "lock-"))),
                         [])

    def second_is_refused_while_the_first_holds(self, first_spelling, second_spelling,
                                                second_named=None):
        first = self.start("first", first_spelling)
        self.at_the_gate(first)
        second = self.start("second", second_spelling)
        self.assertEqual(second.wait(timeout=WAIT), FAILED, self.stderr_of("second"))
        # The second names the directory as it resolved its own spelling.
        self.assertIn(IN_USE % (second_named or self.tmpl) + "\n", self.stderr_of("second"))
        self.assertNotIn("interrupted. It has been undone", self.stderr_of("second"),
                         "the living installer's journal was taken for an abandoned one")
        self.open_gate()
        self.assertEqual(first.wait(timeout=WAIT), INSTALLED, self.stderr_of("first"))
        with open(os.path.join(self.tmpl, "a-old.txt")) as f:
            self.assertEqual(f.read(), "new a", "the second undid the first's file")

    def test_a_second_installer_through_another_spelling_is_refused(self):
        self.second_is_refused_while_the_first_holds(
            os.path.join(self.root, "x", "..", "templates"), os.path.join(self.tmpl, "sub", ".."))
        self.assertFalse(os.path.exists(os.path.join(self.root, "x")))
        self.assertFalse(os.path.exists(os.path.join(self.tmpl, "sub")))

    def test_a_second_installer_through_a_bind_mount_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to bind-mount")
        mounted = os.path.join(self.root, "mounted")
        os.makedirs(mounted)
        r = run(["mount", "--bind", self.root, mounted], check=False)
        if r.returncode != 0:
            self.skipTest("cannot bind-mount here: %s" % r.stderr.decode(errors="replace").strip())
        self.mounts.append(mounted)
        self.second_is_refused_while_the_first_holds(self.tmpl, os.path.join(mounted, "templates"),
                                                     os.path.join(mounted, "templates"))


if __name__ == "__main__":
    unittest.main()
