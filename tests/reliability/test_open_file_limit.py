# The unattended installer under a desktop session's limit of open files: the
# real vornsetup -S, started with RLIMIT_NOFILE soft = hard = 256 (a desktop
# allows 1 024, so that no raise can hide a leak), installs and updates kits of
# thousands of folders and of thousands of files in one folder, and undoes a
# failed update of such a kit to the last file. Where the limit is lower still
# than the installation needs, the run ends with the reason named ("Too many
# open files") and the template directory as it was.
import json
import os
import resource
import subprocess

from harness import T2001, T2010, T2020, VORNSETUP, WAIT, PrivateDirsTest, snapshot, write_file

INSTALLED, FAILED = 0, 1
DESKTOP_LIMIT = 256
TOO_MANY = "Too many open files"
FILES = 3000


def limited_to(limit):
    """A child's start: soft and hard limit of open files both `limit`."""
    def start():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return start


def many_folders(content, mtime):
    return {"d%04d/f.tpl" % i: (content % i, mtime) for i in range(FILES)}


def one_folder(content, mtime):
    return {"one/f%04d.tpl" % i: (content % i, mtime) for i in range(FILES)}


class OpenFileLimitTest(PrivateDirsTest):

    def setUp(self):
        super().setUp()
        if not (VORNSETUP and os.path.exists(VORNSETUP)):
            self.skipTest("vornsetup is not built (VORNSETUP=%r)" % VORNSETUP)
        self.use_shipped(window=False)
        self.runs = 0

    def install(self, tmpl, limit=DESKTOP_LIMIT, args=()):
        """vornsetup -S into tmpl with the limit; (status, error output, report or None)."""
        self.runs += 1
        report = os.path.join(self.root, "report%d.json" % self.runs)
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "TMPDIR": self.tmp, "LANG": "C.UTF-8"}
        proc = subprocess.run([self.exe, "-S", "--template-dir", tmpl, "--report", report] +
                              list(args), env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              preexec_fn=limited_to(limit), timeout=WAIT * 4)
        found = None
        if os.path.exists(report):
            with open(report, encoding="utf-8") as f:
                found = json.load(f)
        return proc.returncode, proc.stderr.decode("utf-8", errors="replace"), found

    def expect_tree(self, tmpl, files):
        got = snapshot(tmpl)
        want = {}
        for name, (content, mtime) in files.items():
            want[name] = ("file", content.encode(), mtime * 10**9)
            parts = name.split("/")
            for i in range(1, len(parts)):
                want["/".join(parts[:i])] = ("dir",)
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want, "the tree differs from the kit's")

    def assert_no_journal_left(self):
        state = os.path.join(self.home, ".local", "state", "vornsetup")
        left = [n for n in os.listdir(state) if n.startswith("qxstp")] if os.path.isdir(state) else []
        self.assertEqual(left, [], "a journal or backup stayed")

    def test_thousands_of_folders_or_files_install_and_update_under_a_desktops_limit(self):
        for shape, make in (("3000 folders of one file", many_folders),
                            ("3000 files in one folder", one_folder)):
            with self.subTest(shape=shape):
                tmpl = os.path.join(self.root, "t-" + make.__name__)
                first = make("template %d\n", T2010)
                self.make_kit(first)
                rc, err, report = self.install(tmpl)
                self.assertEqual(rc, INSTALLED, err)
                self.assertEqual(report["counts"]["installed"], FILES)
                self.expect_tree(tmpl, first)
                # Every file again, newer: each old version into the backup and back
                # out of it, the backup emptied after the commit.
                second = make("newer template %d\n", T2020)
                self.make_kit(second)
                rc, err, report = self.install(tmpl)
                self.assertEqual(rc, INSTALLED, err)
                self.assertEqual(report["counts"]["replaced"], FILES)
                self.expect_tree(tmpl, second)
                self.assert_no_journal_left()

    def test_a_failed_update_of_thousands_of_folders_is_undone_under_a_desktops_limit(self):
        tmpl = os.path.join(self.root, "t")
        for name, (content, mtime) in many_folders("old %d\n", T2001).items():
            write_file(os.path.join(tmpl, name), content, mtime)
        # The kit's last file needs a folder zz where a file stands: the run stops
        # there, after the first batch of files went into place and the second was
        # written, and undoes all of them.
        write_file(os.path.join(tmpl, "zz"), "a file in the way", T2001)
        kit = many_folders("new %d\n", T2010)
        kit["zz/f.tpl"] = ("blocked\n", T2010)
        self.make_kit(kit)
        before = snapshot(tmpl)
        rc, err, report = self.install(tmpl)
        self.assertEqual(rc, FAILED, err)
        self.assertIn(os.path.join(tmpl, "zz") + ": Not a directory", err)
        self.assertEqual(report["outcome"], "failed")
        self.assertEqual(report["counts"]["undone"], report["counts"]["replaced"])
        self.assertGreaterEqual(report["counts"]["replaced"], 2048)
        self.assertTrue(snapshot(tmpl) == before, "the template directory is not as it was")
        self.assert_no_journal_left()

    def sweep(self, prepare, want):
        """From the lowest limit at which the process starts, each limit in turn until
        three in a row let the run succeed: the run installs `want` into a directory
        that prepare(path) fills, or fails with the reason named and that directory
        as it was (once the next start has finished an undo that itself lacked
        descriptors). Returns the limits that stopped it."""
        stopped, successes, limit = [], 0, 4
        while successes < 3:
            self.assertLess(limit, 64, "the installation needs more than 60 descriptors")
            tmpl = os.path.join(self.root, "t%d" % limit)
            prepare(tmpl)
            before = snapshot(tmpl)
            rc, err, report = self.install(tmpl, limit)
            if rc == INSTALLED:
                successes += 1
                self.expect_tree(tmpl, want)
            else:
                successes = 0
                stopped.append(limit)
                with self.subTest(limit=limit):
                    self.assertIn(TOO_MANY, err)
                    self.assertNotIn("error 87", err)
                    if report is not None:
                        self.assertIn(TOO_MANY, report["error"]["message"])
                    if "could not be undone completely" in err:
                        # Any start with room undoes what is left first.
                        rc, err, _ = self.install(os.path.join(self.root, "t-recovery"))
                        self.assertEqual(rc, INSTALLED, err)
                    self.assertTrue(snapshot(tmpl) == before, "the template directory changed")
            limit += 1
        self.assert_no_journal_left()
        self.assertTrue(stopped, "no limit was low enough to stop the run")
        return stopped

    def test_below_what_the_installation_needs_the_message_names_the_reason(self):
        # More folders than the workers are handed at once: the same few
        # descriptors as for any number of folders.
        kit = {"d%03d/f.tpl" % i: ("template %d\n" % i, T2010) for i in range(300)}
        self.make_kit(kit)
        self.sweep(lambda tmpl: None, kit)

    def test_below_what_an_update_needs_the_message_names_the_reason(self):
        old = {"d%03d/f.tpl" % i: ("old %d\n" % i, T2001) for i in range(300)}
        kit = {name: ("new " + content[4:], T2010) for name, (content, _) in old.items()}
        self.make_kit(kit)

        def installed_old(tmpl):
            for name, (content, mtime) in old.items():
                write_file(os.path.join(tmpl, name), content, mtime)
        self.sweep(installed_old, kit)

    def test_the_reason_in_the_interface_language(self):
        self.make_kit(many_folders("template %d\n", T2010))
        words = {"en": TOO_MANY, "de": "Zu viele offene Dateien",
                 "ka": "ძალიან ბევრი ღია ფაილი"}
        for lang, reason in words.items():
            with self.subTest(lang=lang):
                rc, err, report = self.install(os.path.join(self.root, "t-" + lang), 16,
                                               ["-L" + lang])
                self.assertEqual(rc, FAILED, err)
                self.assertIn(reason, err)
                self.assertIn(reason, report["error"]["message"])
                self.assertEqual(report["error"]["code"], 4)
                # The log in the C library's words of the language.
                with open(report["log"], encoding="utf-8") as f:
                    outcome = f.read().splitlines()[-1]
                self.assertRegex(outcome, r"^outcome: failed with error 4 at .*/f\.tpl \(.+\), undone$")
                if lang == "en":
                    self.assertIn("(%s)" % TOO_MANY, outcome)
