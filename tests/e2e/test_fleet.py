# Installing on many machines, with the real binary: the dry run (what it
# prints, its exit statuses, and that it touches nothing, with or without a
# display), the JSON report of each kind of run, --template-dir, and root's
# refusal to install into another user's tree.
import json
import os
import subprocess
import unittest

from harness import (EN, T2001, T2010, T2020, WAIT, PrivateDirsTest, WizardTest, kill_group,
                     snapshot, wait_until, wizard_env)

INSTALLED, FAILED, KIT_UNUSABLE, WOULD_CHANGE = 0, 1, 2, 6
OTHER_UID = 54321  # owns the other user's tree; needs no entry in the user database


class FleetRun:
    """One run of the wizard binary with the test's HOME and TMPDIR."""

    def __init__(self, test, args, env=None):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": test.home,
             "TMPDIR": test.tmp, "LANG": "C.UTF-8"}
        e.update(env or {})
        p = subprocess.run([test.exe] + list(args), env=e, cwd=test.root,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=WAIT)
        self.status = p.returncode
        self.out = p.stdout.decode()
        self.err = p.stderr.decode()

    def report(self):
        return json.loads(self.out)


class FleetTest(PrivateDirsTest):
    def setUp(self):
        super().setUp()
        self.kit = {"forms/invoice.tpl": ("invoice", T2010), "forms/receipt.tpl": ("receipt", T2010),
                    "reports/monthly.tpl": ("monthly", T2010)}
        self.make_kit(self.kit, [("en", "Forms", "Vorn", "forms/invoice.tpl")])

    def run_wizard(self, *args, **kw):
        return FleetRun(self, args, **kw)

    def test_dry_run_says_what_would_change_touches_nothing_and_agrees_with_the_installation(self):
        tmpl = self.prepare_template_dir({"forms/invoice.tpl": ("old", T2001),
                                          "reports/monthly.tpl": ("mine, newer", T2020)})
        before = snapshot(self.root)
        dry = self.run_wizard("-S", "--dry-run", "--report", "-")
        self.assertEqual(WOULD_CHANGE, dry.status, dry.err)
        self.assertEqual(before, snapshot(self.root), "the dry run touched something")
        self.assert_tmp_clean()
        path = lambda name: os.path.join(tmpl, name)
        for line in ("Would replace " + path("forms/invoice.tpl"),
                     "Would install " + path("forms/receipt.tpl"),
                     "Would leave %s (the installed version is as new or newer)"
                     % path("reports/monthly.tpl"),
                     "Dry run into %s/: install 1, replace 1, leave 1 files. "
                     "Nothing has been changed." % tmpl):
            self.assertIn(line + "\n", dry.err)
        report = dry.report()
        self.assertEqual(("planned", WOULD_CHANGE, True, True),
                         (report["outcome"], report["exit_status"], report["dry_run"],
                          report["changed"]))
        self.assertEqual({"installed": 1, "replaced": 1, "kept": 1, "undone": 0}, report["counts"])
        self.assertEqual({path(n): a for n, a in (("forms/invoice.tpl", "replace"),
                                                  ("forms/receipt.tpl", "install"),
                                                  ("reports/monthly.tpl", "keep"))},
                         {f["path"]: f["action"] for f in report["files"]})
        self.assertIsNone(report["error"])

        out = os.path.join(self.root, "out")
        os.makedirs(out)
        real = self.run_wizard("-S", "--report", os.path.join(out, "report.json"))
        self.assertEqual(INSTALLED, real.status, real.err)
        self.assertEqual("", real.out)
        with open(os.path.join(out, "report.json")) as f:
            done = json.load(f)
        self.assertEqual(("installed", 0, False, True),
                         (done["outcome"], done["exit_status"], done["dry_run"], done["changed"]))
        self.assertEqual(report["counts"], done["counts"])
        self.assertNotIn("files", done)
        self.assertEqual(os.path.join(self.kitdir, "vornx8.efd"), done["kit"]["path"])
        self.assertEqual(os.path.getsize(os.path.join(self.kitdir, "vornx8.efd")),
                         done["kit"]["size"])
        self.assertEqual(3, done["kit"]["files"])
        self.assertEqual([{"language": "en", "product": "Forms", "vendor": "Vorn",
                           "document": "forms/invoice.tpl"}], done["kit"]["descriptions"])

        again = self.run_wizard("-S", "--dry-run", "--report", "-")
        self.assertEqual(INSTALLED, again.status, again.err)
        self.assertEqual((False, {"installed": 0, "replaced": 0, "kept": 3, "undone": 0}),
                         (again.report()["changed"], again.report()["counts"]))

    def test_first_dry_run_creates_no_directory_and_a_blocked_file_is_a_failure(self):
        tmpl = os.path.join(self.root, "new", "templates")
        before = snapshot(self.root)
        dry = self.run_wizard("-S", "--dry-run", "--template-dir", tmpl)
        self.assertEqual(WOULD_CHANGE, dry.status, dry.err)
        self.assertEqual(before, snapshot(self.root))
        self.assertFalse(os.path.lexists(os.path.join(self.root, "new")))
        self.assertFalse(os.path.lexists(os.path.join(self.home, ".Vorn")))
        self.assertEqual("", dry.out, "no report asked for: standard output stays empty")

        # A directory stands where a kit file must go: the installation would
        # stop there, so the dry run fails like the installation, naming it.
        os.makedirs(os.path.join(tmpl, "forms", "receipt.tpl"))
        blocked = self.run_wizard("-S", "--dry-run", "--template-dir", tmpl, "--report", "-")
        self.assertEqual(FAILED, blocked.status, blocked.err)
        error = blocked.report()["error"]
        self.assertEqual(87, error["code"])
        self.assertEqual(os.path.join(tmpl, "forms", "receipt.tpl"), error["file"])
        self.assertIn("Would stop at %s (error 87)" % error["file"], blocked.err)

    def test_template_dir_option_installs_there_and_records_it_like_a_choice(self):
        tmpl = os.path.join(self.root, "chosen")
        run = self.run_wizard("-S", "--template-dir", tmpl, "--report=-", "-Lde")
        self.assertEqual(INSTALLED, run.status, run.err)
        self.assertEqual(tmpl + "/", run.report()["template_directory"])
        with open(os.path.join(tmpl, "forms", "invoice.tpl")) as f:
            self.assertEqual("invoice", f.read())
        self.assertIn(b"ConfigurationTemplatesLocation=" + tmpl.encode(), self.read_config())

    def test_reports_of_a_failure_and_of_a_missing_kit(self):
        tmpl = self.prepare_template_dir({"forms/invoice.tpl": ("old", T2001)})
        os.makedirs(os.path.join(tmpl, "reports", "monthly.tpl"))  # the third file cannot go
        before = snapshot(tmpl)
        failed = self.run_wizard("-S", "--report", "-")
        self.assertEqual(FAILED, failed.status, failed.err)
        self.assertEqual(before, snapshot(tmpl))
        report = failed.report()
        self.assertEqual(("failed", 1, False), (report["outcome"], report["exit_status"],
                                                report["changed"]))
        self.assertEqual(2, report["counts"]["undone"])
        self.assertEqual(os.path.join(tmpl, "reports", "monthly.tpl"), report["error"]["file"])
        self.assertTrue(report["error"]["message"].startswith(EN["install_error"]),
                        report["error"])
        self.assertNotEqual(0, report["error"]["code"])

        os.remove(os.path.join(self.kitdir, "vornx8.efd"))
        missing = self.run_wizard("-S", "--report", "-")
        self.assertEqual(KIT_UNUSABLE, missing.status, missing.err)
        report = missing.report()
        self.assertEqual("kit-missing", report["outcome"])
        self.assertIsNone(report["kit"]["size"])
        self.assertIsNone(report["kit"]["files"])
        self.assertTrue(report["error"]["message"].startswith(EN["no_source"]), report["error"])

    def test_dry_run_after_a_killed_installation_leaves_its_remains_to_the_real_run(self):
        # An installation killed half way leaves a half-updated directory and
        # what its undo needs; a dry run must neither undo it nor touch it.
        tmpl = self.prepare_template_dir({"a-old.txt": ("old a", T2001)})
        self.gated_kit()
        gated = subprocess.Popen([self.exe, "-S"], env=wizard_env(self, os.path.join(self.root, "t")),
                                 cwd=self.root, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        try:
            wait_until(lambda: os.path.exists(self.gate_waiting), WAIT, "the worker at the gate")
        finally:
            kill_group(gated)
            gated.wait()
        os.remove(self.gate_waiting)
        before = snapshot(self.root)
        dry = self.run_wizard("-S", "--dry-run", "--report", "-")
        self.assertIn(dry.status, (INSTALLED, WOULD_CHANGE), dry.err)
        self.assertEqual(before, snapshot(self.root), "the dry run touched the remains")
        self.assertEqual("planned", dry.report()["outcome"])
        self.assertTrue(os.path.isdir(tmpl))

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_root_is_refused_another_users_tree_and_writes_nothing_outside_it(self):
        outside = os.path.join(self.root, "etc-like")
        os.makedirs(outside)
        tree = os.path.join(self.root, "users", "other", "templates")
        os.makedirs(tree)
        os.symlink(outside, os.path.join(tree, "forms"))
        for p in (os.path.dirname(tree), tree):
            os.chown(p, OTHER_UID, OTHER_UID)
        os.lchown(os.path.join(tree, "forms"), OTHER_UID, OTHER_UID)
        before = snapshot(self.root)
        run = self.run_wizard("-S", "--template-dir", tree, "--report", "-")
        self.assertEqual(FAILED, run.status, run.err)
        self.assertEqual(before, snapshot(self.root))
        self.assertEqual([], os.listdir(outside))
        line = ("%s belongs to the user %d. As root, the installation does not write into "
                "another user's files: run it as %d." % (tree, OTHER_UID, OTHER_UID))
        self.assertIn(line + "\n", run.err)
        report = run.report()
        self.assertEqual(("refused", 1), (report["outcome"], report["exit_status"]))
        self.assertEqual(line, report["error"]["message"])
        # The dry run is refused the same way.
        dry = self.run_wizard("-S", "--dry-run", "--template-dir", tree)
        self.assertEqual(FAILED, dry.status, dry.err)
        self.assertIn(line + "\n", dry.err)


class FleetWithDisplayTest(WizardTest):
    def test_dry_run_with_a_display_opens_no_window_and_says_the_same(self):
        self.make_kit({"a.tpl": ("a", T2010)})
        env = dict(self.x.env)
        env.update({"HOME": self.home, "TMPDIR": self.tmp, "LANG": "C.UTF-8"})
        mine = (self.home, self.tmp, self.kitdir)  # the X server's files are its own
        before = [snapshot(d) for d in mine]
        p = subprocess.run([self.exe, "-S", "--dry-run"], env=env, cwd=self.root,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=WAIT)
        self.assertEqual(WOULD_CHANGE, p.returncode, p.stderr)
        self.assertIn(b"Would install ", p.stderr)
        self.assertEqual(before, [snapshot(d) for d in mine])


if __name__ == "__main__":
    unittest.main()
