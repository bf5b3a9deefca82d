# Installing on many machines, with the real binary: the dry run (what it
# prints, its exit statuses, and that it touches nothing, with or without a
# display), the JSON report of each kind of run, --template-dir, and root's
# refusal to install into another user's tree.
import json
import os
import shutil
import subprocess
import unittest

from harness import (EN, KIT_FILES, T2001, T2010, T2020, VORNSETUP, WAIT, PrivateDirsTest, WizardTest,
                     kill_group, sigterm_after_first_instruction, snapshot, wait_until,
                     wizard_env)

INSTALLED, FAILED, KIT_UNUSABLE, CANCELLED, WOULD_CHANGE, USAGE = 0, 1, 2, 4, 6, 8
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

    def test_dry_run_after_a_killed_installation_plans_as_the_undo_will_leave_the_directory(self):
        # An installation killed half way leaves a half-updated directory and
        # what its undo needs. The dry run neither undoes nor touches it, but
        # says that the real run will undo it first, and its counts are those
        # of that real run: files the killed run put in place count as new
        # again, a file it replaced as the old version that comes back.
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
        self.assertTrue(os.listdir(os.path.join(self.home, ".local", "state", "vornsetup")),
                        "killed with its journal on disk")
        before = snapshot(self.root)
        dry = self.run_wizard("-S", "--dry-run", "--report", "-")
        self.assertEqual(WOULD_CHANGE, dry.status, dry.err)
        self.assertEqual(before, snapshot(self.root), "the dry run touched the remains")
        self.assertIn("An installation into %s was interrupted: the installation will undo it "
                      "first. The plan below is for the directory as the undo will leave it.\n"
                      % tmpl, dry.err)
        planned = dry.report()
        self.assertEqual("planned", planned["outcome"])
        [pending] = planned["recoveries"]
        self.assertEqual((tmpl, "pending"), (pending["directory"], pending["result"]))
        self.assertTrue(os.path.isdir(pending["backup"]), pending)
        self.assertEqual({"installed": KIT_FILES - 1, "replaced": 1, "kept": 0, "undone": 0},
                         planned["counts"])

        real = self.run_wizard("-S", "--report", "-")
        self.assertEqual(INSTALLED, real.status, real.err)
        done = real.report()
        self.assertEqual([{"directory": tmpl, "result": "undone", "backup": None}],
                         done["recoveries"])
        self.assertEqual(planned["counts"], done["counts"], "the dry run's counts are the real run's")
        self.assertFalse(os.path.exists(pending["backup"]))

    def test_an_unknown_incomplete_or_repeated_option_is_a_usage_error_that_touches_nothing(self):
        cases = [
            (["usecwd", "-S", "--templatedir", "/srv/t"], "Unknown option: --templatedir"),
            (["-S", "--report", "-", "--template-dir"], "The option --template-dir needs a value."),
            (["-S", "--report", "--dry-run"], "The option --report needs a value."),
            (["-S", "--report", "-", "--report", "/tmp/r.json"],
             "The option --report is given more than once."),
            (["-S", "-Len", "-Lru"], "The option -L is given more than once."),
            (["-S", "-x"], "Unknown option: -x"),
        ]
        before = snapshot(self.root)
        for args, message in cases:
            with self.subTest(args=args):
                run = self.run_wizard(*args)
                self.assertEqual(USAGE, run.status, run.err)
                self.assertEqual(message + "\nNothing has been changed. The options: "
                                 "vornsetup --help\n", run.err)
                self.assertEqual("", run.out, "no report for a command line that is not understood")
        self.assertEqual(before, snapshot(self.root))
        # The launcher's own word keeps its meaning, and German says it in German.
        ok = self.run_wizard("usecwd", "-S", "--dry-run")
        self.assertIn(ok.status, (INSTALLED, WOULD_CHANGE, KIT_UNUSABLE), ok.err)
        de = self.run_wizard("-Lde", "--bogus")
        self.assertEqual((USAGE, "Unbekannte Option: --bogus\n"), (de.status, de.err.splitlines(True)[0]))
        self.assertIn("8 usage error", self.run_wizard("--help").out)

    def test_a_name_with_line_breaks_makes_no_line_of_its_own(self):
        forged = "a\nWould leave /etc/shadow (the installed version is as new or newer)\rx\x1b[2K"
        self.make_kit({forged: ("x", T2010), "b.tpl": ("b", T2010)})
        tmpl = os.path.join(self.root, "t Dry run into /etc/: install 0")
        dry = self.run_wizard("-S", "--dry-run", "--template-dir", tmpl, "--report", "-")
        self.assertEqual(WOULD_CHANGE, dry.status, dry.err)
        lines = dry.err.split("\n")
        self.assertEqual("", lines.pop(), "every line ends in a line feed")
        self.assertEqual(3, len(lines), lines)
        shown_dir = os.path.join(self.root, "t Dry run into /etc/: install 0")
        self.assertEqual("Would install %s/a\\nWould leave /etc/shadow (the installed version is as "
                         "new or newer)\\rx\\x1B[2K" % shown_dir, lines[0])
        self.assertEqual("Would install %s/b.tpl" % shown_dir, lines[1])
        self.assertTrue(lines[2].startswith("Dry run into %s/: install 2," % shown_dir), lines[2])
        for line in lines:
            self.assertNotIn("\r", line)
            self.assertNotIn("\x1b", line)
        # The report keeps the names as they are (JSON escapes them itself).
        self.assertIn(os.path.join(tmpl, forged), [f["path"] for f in dry.report()["files"]])

    def test_sigterm_at_any_instant_of_the_start_ends_with_4_never_by_the_signal(self):
        # A script's timeout or a service manager may stop the installer at
        # any moment, its first milliseconds included: from the program's
        # first instruction on, the status is the documented one (4:
        # cancelled, nothing left behind), never the signal's own 143. The
        # signal is sent once the process has begun to run its own code
        # (its mask, which /proc shows, holds SIGTERM), at instants spread
        # over the next 15 ms: the libraries' constructors, the static
        # objects, the command line, the view's set-up, the initial checks.
        # Before that the system is still loading the libraries, where no
        # program can act.
        shutil.copy2(VORNSETUP, self.exe)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "TMPDIR": self.tmp, "LANG": "C.UTF-8"}
        statuses = []
        for attempt in range(60):
            proc = subprocess.Popen([self.exe, "-S"], env=env, cwd=self.root,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            statuses.append(sigterm_after_first_instruction(proc, (attempt % 16) / 1000.0))
        self.assertEqual([], [s for s in statuses if s not in (CANCELLED, INSTALLED)], statuses)
        self.assertIn(CANCELLED, statuses)
        self.assert_tmp_clean()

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
