# Every failure names its cause where the user reads it: the real `vornsetup usecwd -S` on a
# full disk, a file system without a free inode, a limit of file size, a kit the user may not
# read, a limit of processes that leaves no thread to be had, and a user with no home at all.
# Each run must end with the status the README gives, the system's reason in the interface
# language on standard error, the log's outcome line with the code, the reason and the path,
# the report's code and reason, and the directory as it was. The window shows the reason of a
# full disk on its error page.
import json
import os
import pwd
import re
import resource
import shutil
import subprocess
import unittest

from harness import (EN, MB_ERROR_OK, T2010, WAIT, PrivateDirsTest, WizardTest, both_windows,
                     run, snapshot, write_file)

FAILED, KIT_UNUSABLE = 1, 2
TEST_USER = "vorntest"


def test_user():
    """(uid, gid) of the permission tests' user, or None where it is not there."""
    try:
        entry = pwd.getpwnam(TEST_USER)
    except KeyError:
        return None
    return entry.pw_uid, entry.pw_gid


def uid_without_entry():
    """A user number that the user database does not know."""
    uid = 54321
    while True:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
        uid += 1


def as_user(uid, gid, limits=()):
    """For preexec_fn: become uid/gid (without groups), then set the resource limits, in the
    child, right before the exec (a limit of processes set before the change of user would
    refuse the exec itself)."""
    def become():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    return become


def with_limits(limits):
    def apply():
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    return apply


def many_files(count, size):
    """`count` files of `size` bytes, ten to a folder."""
    return {"d%03d/f%04d.tpl" % (i // 10, i): ("%d\n" % i).ljust(size, "x") for i in range(count)}


class FailureCauseTest(PrivateDirsTest):
    """The shipped vornsetup, its kit in a directory that usecwd finds."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("the environments need root: tmpfs mounts, other users, limits")
        self.use_shipped(window=False)
        # Others reach the kit and the program; each case makes what it runs in its own.
        os.chmod(self.root, 0o755)
        self.report = os.path.join(self.root, "report", "report.json")
        os.makedirs(os.path.dirname(self.report))
        self.reset()

    def reset(self):
        """A template directory with one file of its own, nothing else: where the cases that
        do not bring a file system of their own install."""
        for m in reversed(self.mounts):
            run(["umount", "-l", m], check=False)
        self.mounts = []
        self.tmpl = os.path.join(self.root, "t")
        for d in (self.home, self.tmp, self.tmpl):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        write_file(os.path.join(self.tmpl, "keep.txt"), "the user's own", T2010)
        for name in os.listdir(self.kitdir):
            if name.startswith("vornx8.efd"):
                os.unlink(os.path.join(self.kitdir, name))
        os.chown(os.path.dirname(self.report), 0, 0)
        if os.path.exists(self.report):
            os.unlink(self.report)

    def mount(self, path, options):
        os.makedirs(path, exist_ok=True)
        r = run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], check=False)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.decode(errors="replace"))
        self.mounts.append(path)
        return path

    def give(self, uid, gid, *paths):
        for path in paths:
            for top, dirs, files in os.walk(path):
                for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                    os.chown(name, uid, gid)

    def install(self, args=(), env=None, preexec=None):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
             "TMPDIR": self.tmp, "LANG": "C.UTF-8"}
        e.update(env or {})
        e = {k: v for k, v in e.items() if v is not None}
        p = subprocess.run([self.exe, "usecwd", "-S", "--report", self.report] + list(args),
                           env=e, cwd=self.kitdir, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=WAIT * 4, preexec_fn=preexec)
        report = None
        if os.path.exists(self.report):
            with open(self.report, encoding="utf-8") as f:
                report = json.load(f)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(), report

    def log_outcome(self, report):
        """The last line of the run's log, which the report names."""
        self.assertIsNotNone(report["log"], "the run has a log")
        with open(report["log"], encoding="utf-8") as f:
            return f.read().splitlines()[-1]

    # ---- the cases -------------------------------------------------------------------

    def full_disk(self):
        target = self.mount(os.path.join(self.root, "full"), "size=2m,mode=0755")
        self.make_kit(many_files(600, 8192))
        return {"args": ["--template-dir", target + "/t"], "dir": target}

    def no_inode(self):
        target = self.mount(os.path.join(self.root, "inodes"), "size=64m,nr_inodes=400,mode=0755")
        self.make_kit(many_files(600, 64))
        return {"args": ["--template-dir", target + "/t"], "dir": target}

    def file_size_limit(self):
        # The journal of a batch of 3 000 files outgrows the limit before a file is written.
        self.make_kit(many_files(3000, 64))
        return {"args": ["--template-dir", self.tmpl], "dir": self.tmpl,
                "preexec": with_limits([(resource.RLIMIT_FSIZE, 64 << 10)])}

    def file_size_limit_at_a_file(self):
        self.make_kit({"a.tpl": "a", "big/data.bin": "b" * (512 << 10), "z.tpl": "z"})
        return {"args": ["--template-dir", self.tmpl], "dir": self.tmpl,
                "preexec": with_limits([(resource.RLIMIT_FSIZE, 256 << 10)]),
                "where": os.path.join(self.tmpl, "big", "data.bin")}

    def unreadable_kit(self):
        user = test_user()
        if user is None:
            self.skipTest("no user %s: tests/support/make_test_users.sh makes it" % TEST_USER)
        self.make_kit({"a.tpl": "a", "d/b.tpl": "b"})
        kit = os.path.join(self.kitdir, "vornx8.efd")
        os.chmod(kit, 0o600)  # root's, and only root's
        self.give(*user, self.home, self.tmp, self.tmpl, os.path.dirname(self.report))
        return {"args": ["--template-dir", self.tmpl], "dir": self.tmpl,
                "preexec": as_user(*user), "where": kit}

    def no_thread(self):
        user = test_user()
        if user is None:
            self.skipTest("no user %s: tests/support/make_test_users.sh makes it" % TEST_USER)
        self.make_kit({"a.tpl": "a", "d/b.tpl": "b"})
        self.give(*user, self.home, self.tmp, self.tmpl, os.path.dirname(self.report))
        return {"args": ["--template-dir", self.tmpl], "dir": self.tmpl,
                "preexec": as_user(*user, [(resource.RLIMIT_NPROC, 1)]),
                "where": self.tmpl}

    def no_home(self):
        uid = uid_without_entry()
        self.make_kit({"a.tpl": "a", "d/b.tpl": "b"})
        # The working directory is the user's own: a "~" there would be made, were it taken
        # for a folder.
        self.give(uid, uid, self.kitdir, self.tmp, os.path.dirname(self.report))
        return {"preexec": as_user(uid, uid), "env": {"HOME": None}, "dir": self.kitdir,
                "uid": uid}

    def test_every_failure_names_its_cause_in_the_message_the_log_and_the_report(self):
        no_space = "No space left on device"
        cases = [
            # (setup, exit status, reason, the log's outcome, note)
            (self.full_disk, FAILED, no_space, True, "a full disk"),
            (self.no_inode, FAILED, no_space, True, "no free inode (nr_inodes)"),
            (self.file_size_limit, FAILED, "File too large", True, "ulimit -f, 3 000 files"),
            (self.file_size_limit_at_a_file, FAILED, "File too large", True,
             "ulimit -f below one file's size"),
            (self.unreadable_kit, KIT_UNUSABLE, "Permission denied", False,
             "a kit the user may not read"),
            (self.no_thread, FAILED, "Resource temporarily unavailable", True,
             "ulimit -u 1: no thread to be had"),
        ]
        for setup, status, reason, logged, note in cases:
            with self.subTest(note):
                self.reset()  # each case from nothing, whatever the one before left
                case = setup()
                before = snapshot(case["dir"])
                rc, out, err, report = self.install(case.get("args", ()), case.get("env"),
                                                    case.get("preexec"))
                self.assertEqual((status, ""), (rc, out), err)
                lines = err.splitlines()
                self.assertEqual(lines[0], EN["install_error"], err)
                # The line under the box's text: where, and the reason.
                self.assertTrue(lines[1].endswith(": " + reason), err)
                if "where" in case:
                    self.assertEqual(lines[1], case["where"] + ": " + reason)
                self.assertNotIn(EN["damaged"], err)
                self.assertIsNotNone(report, err)
                error = report["error"]
                self.assertNotEqual(0, error["code"], report)
                self.assertEqual(reason, error["reason"], report)
                self.assertIn(error["path"], lines[1], report)
                self.assertIn(lines[1], error["message"])
                if logged:
                    self.assertRegex(
                        self.log_outcome(report),
                        r"^outcome: failed with error %d at %s \(%s\), (undone|not started)$"
                        % (error["code"], re.escape(error["path"]), re.escape(reason)))
                else:
                    self.assertIsNone(report["log"], "nothing was started")
                self.assertEqual(before, snapshot(case["dir"]), "the directory as it was")
                self.assertFalse(os.path.exists(self.default_template_dir()))

    def test_a_user_without_home_is_told_what_is_missing_and_nothing_is_made(self):
        case = self.no_home()
        before = snapshot(self.kitdir)
        rc, out, err, report = self.install(env=case["env"], preexec=case["preexec"])
        self.assertEqual((FAILED, ""), (rc, out), err)
        self.assertTrue(err.startswith(
            "The home directory is not known: HOME is not set and the user with the number %d "
            "has no entry in the user database." % case["uid"]), err)
        self.assertEqual(before, snapshot(self.kitdir), "no ~ folder in the working directory")
        self.assertEqual(3, report["error"]["code"], report)
        self.assertEqual("refused", report["outcome"])

    def test_the_reason_comes_in_the_interface_language(self):
        case = self.full_disk()
        before = snapshot(case["dir"])
        rc, _, err, report = self.install(["-Lde"] + case["args"])
        self.assertEqual(FAILED, rc, err)
        reason = "Auf dem Gerät ist kein Speicherplatz mehr verfügbar"
        self.assertTrue(err.splitlines()[1].endswith(": " + reason), err)
        self.assertEqual(reason, report["error"]["reason"])
        # The log: the outcome with its code and path, the reason in the C library's words.
        self.assertRegex(self.log_outcome(report), r"^outcome: failed with error %d at %s \(.+\), "
                         r"undone$" % (report["error"]["code"], re.escape(report["error"]["path"])))
        self.assertEqual(before, snapshot(case["dir"]))


class DryRunOpenFilesTest(PrivateDirsTest):
    def test_a_dry_run_at_the_limit_of_open_files_says_the_reason(self):
        self.use_shipped(window=False)
        self.make_kit({"d%03d/f.tpl" % i: "t %d" % i for i in range(300)})
        tmpl = os.path.join(self.root, "t")
        os.makedirs(tmpl)
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "TMPDIR": self.tmp, "LANG": "C.UTF-8"}
        blocked = False
        # From the fewest descriptors a start has up to the first limit the comparison needs.
        for limit in range(4, 64):
            p = subprocess.run([self.exe, "usecwd", "--dry-run", "--template-dir", tmpl],
                               env=env, cwd=self.kitdir, capture_output=True, timeout=WAIT,
                               preexec_fn=with_limits([(resource.RLIMIT_NOFILE, limit)]))
            err = p.stderr.decode()
            if p.returncode == 6:
                break
            with self.subTest(limit=limit):
                shown = err[:400]  # the lines repeat for each file
                self.assertIn(p.returncode, (FAILED, KIT_UNUSABLE), shown)
                self.assertTrue(": Too many open files" in err, shown)
                self.assertFalse("(error 3)" in err, shown)
                if p.returncode == FAILED:
                    blocked = True
                    self.assertTrue("(error 4: Too many open files)" in err, shown)
        else:
            self.fail("the dry run needs more than 60 descriptors")
        self.assertTrue(blocked, "no limit stopped the comparison itself")


class FullDiskWindowTest(WizardTest):
    @both_windows
    def test_the_error_page_names_the_full_disk(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small tmpfs")
        full = os.path.join(self.root, "full")
        self.mount_tmpfs(full, 2 << 20)
        self.make_kit({"d%02d/f.tpl" % i: "x" * (256 << 10) for i in range(16)})
        w = self.start()
        w.start_installing(path=os.path.join(full, "t"))
        w.answer(w.message_box(EN["install_error"], MB_ERROR_OK), "ok")
        w.wait_page("ErrorFinal", EN["error_finish"])
        details = w.page_details().split(" | ")
        self.assertTrue(details[0].startswith(full + "/t/"), details)
        self.assertTrue(details[0].endswith(": No space left on device"), details)
        self.assertEqual([], os.listdir(full), "undone")


if __name__ == "__main__":
    unittest.main()
