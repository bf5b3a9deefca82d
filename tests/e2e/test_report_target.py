# Where the real installer's report goes: each kind of thing a --report path
# can name (a file new or old, a link, a FIFO, a socket, a device, the
# process's own streams, a directory, a missing folder), what stands there
# afterwards and that nothing beside it changed; /dev/null and the streams in
# a private /dev of the installer's own, as a container has; and root's
# refusal to write a report into another user's folder.
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import unittest

from harness import T2010, WAIT, PrivateDirsTest, snapshot

WOULD_CHANGE, INSTALLED, FAILED = 6, 0, 1
OTHER_UID = 54321  # owns the other user's folder; needs no entry in the user database


def is_report(text):
    doc = json.loads(text)
    return doc["report"] == 1 and doc["outcome"] in ("planned", "installed")


def report_in(text):
    """The report document within other lines (the dry run's on standard error)."""
    start = text.index('{\n  "report": 1,')
    doc, _ = json.JSONDecoder().raw_decode(text[start:])
    return doc


class ReportTargetTest(PrivateDirsTest):
    root_prefix = "vorn-report-"

    def setUp(self):
        super().setUp()
        self.use_shipped(window=False)
        self.make_kit({"a.tpl": ("a", T2010)})
        self.tmpl = os.path.join(self.root, "templates")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)

    def env(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                "TMPDIR": self.tmp, "LANG": "C.UTF-8"}

    def installer(self, target, dry=True, pass_fds=()):
        """Starts a run whose report goes to `target`."""
        args = [self.exe, "-S", "--template-dir", self.tmpl, "--report", target]
        return subprocess.Popen(args + (["--dry-run"] if dry else []), env=self.env(),
                                cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, pass_fds=pass_fds)

    def run_installer(self, target, dry=True):
        p = self.installer(target, dry)
        out, err = p.communicate(timeout=WAIT)
        return p.returncode, out.decode(), err.decode()

    def test_each_kind_of_target_gets_the_report_and_nothing_else_changes(self):
        w = self.work
        state = {}

        def regular(path):
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode), oct(st.st_mode))
            self.assertEqual(0o600, st.st_mode & 0o7777)
            with open(path) as f:
                self.assertTrue(is_report(f.read()))

        def make_old(path):
            with open(path, "w") as f:
                f.write("an earlier report, longer than the new one" * 100)
            os.link(path, os.path.join(w, "old-name"))

        def old_stays_under_its_other_name(path):
            regular(path)
            with open(os.path.join(w, "old-name")) as f:
                self.assertTrue(f.read().startswith("an earlier report"))

        def make_victim_link(path):
            with open(os.path.join(w, "victim"), "w") as f:
                f.write("someone's file")
            os.symlink(os.path.join(w, "victim"), path)

        def make_fifo(path, link=False):
            os.mkfifo(os.path.join(w, "fifo"), 0o600)
            # The reader is there before the installer opens it; what it
            # writes stays in the pipe until the test reads it.
            state["fifo"] = os.open(os.path.join(w, "fifo"), os.O_RDONLY | os.O_NONBLOCK)
            if link:
                os.symlink("fifo", path)

        def fifo_got_it(path):
            self.assertTrue(stat.S_ISFIFO(os.stat(path).st_mode), "still a FIFO")
            data = b""
            try:
                while True:
                    piece = os.read(state["fifo"], 65536)
                    if not piece:
                        break
                    data += piece
            except BlockingIOError:
                pass
            self.assertTrue(data and is_report(data.decode()), data)

        def make_socket(path):
            state["listener"] = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            state["listener"].bind(path)
            state["listener"].listen(1)

        def socket_got_it(path):
            # The installer has ended: its connection, whole, waits in the
            # backlog, or there is none.
            self.assertTrue(stat.S_ISSOCK(os.lstat(path).st_mode), "still a socket")
            state["listener"].setblocking(False)
            conn, _ = state["listener"].accept()
            conn.setblocking(True)
            with conn:
                data = b""
                while True:
                    piece = conn.recv(65536)
                    if not piece:
                        break
                    data += piece
            self.assertTrue(is_report(data.decode()), data)

        def make_null(path):
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            os.chmod(path, 0o666)

        def still_null(path):
            st = os.lstat(path)
            self.assertTrue(stat.S_ISCHR(st.st_mode), oct(st.st_mode))
            self.assertEqual((os.makedev(1, 3), 0o666), (st.st_rdev, st.st_mode & 0o7777))

        def make_dir(path):
            os.makedirs(path)
            with open(os.path.join(path, "inside"), "w") as f:
                f.write("kept")

        nothing = lambda path: None
        # what stands there; its name; how it is made; whether the report is
        # written; how the target is checked; what else a write changes (a
        # FIFO's time, when it is written through a link).
        cases = [
            ("nothing: a new file", "r.json", nothing, True, regular, ()),
            ("an earlier report: replaced by a new file, not rewritten", "r.json", make_old, True,
             old_stays_under_its_other_name, ()),
            ("a link to a regular file: the link is replaced, the file stays", "r.json",
             make_victim_link, True, regular, ()),
            ("a dangling link: replaced, nothing made where it pointed", "r.json",
             lambda p: os.symlink(os.path.join(w, "nowhere"), p), True, regular, ()),
            ("a FIFO the test reads: written into", "fifo", make_fifo, True, fifo_got_it, ()),
            ("a link to that FIFO: followed, the link stays", "r.json",
             lambda p: make_fifo(p, link=True), True, fifo_got_it, ("fifo",)),
            ("a socket the test listens on: sent to", "sock", make_socket, True, socket_got_it,
             ()),
            ("a null device of the test's own: written into, still the device", "null", make_null,
             True, still_null, ()),
            ("a directory: refused, left as it is", "r.json", make_dir, False, nothing, ()),
            ("a folder that is not there: nothing made", "missing/r.json", nothing, False,
             lambda p: self.assertFalse(os.path.lexists(os.path.dirname(p))), ()),
        ]
        for note, name, make, written, check, also in cases:
            with self.subTest(note):
                if make is make_null and os.geteuid() != 0:
                    continue  # only root makes a device node
                shutil.rmtree(w)
                os.makedirs(w)
                target = os.path.join(w, name)
                make(target)
                before = snapshot(self.root)
                try:
                    status, out, err = self.run_installer(target)
                    self.assertEqual(WOULD_CHANGE, status, err)
                    self.assertEqual("", out, "nothing reaches standard output")
                    check(target)
                finally:
                    if "fifo" in state:
                        os.close(state.pop("fifo"))
                    if "listener" in state:
                        state.pop("listener").close()
                after = snapshot(self.root)
                if written:
                    self.assertNotIn("The report could not be written", err)
                    for rel in (name,) + also:
                        before.pop(os.path.join("work", rel), None)
                        after.pop(os.path.join("work", rel), None)
                else:
                    # Where, and the system's reason where it has one.
                    self.assertRegex(err, r"The report could not be written: %s(: [^\n]+)?\n"
                                     % re.escape(target))
                self.assertEqual(before, after, "nothing beside the target changed")

    def test_the_processs_streams_and_descriptors_get_the_report(self):
        # The machine's own /dev/stdout and /dev/stderr only where a fault
        # could not replace them: root's runs name them in a /dev of their
        # own (the test below).
        host_dev = os.geteuid() != 0
        for target in ("-", "/dev/stdout") if host_dev else ("-",):
            with self.subTest(target):
                status, out, err = self.run_installer(target)
                self.assertEqual(WOULD_CHANGE, status, err)
                self.assertTrue(is_report(out), out)
        if host_dev:
            status, out, err = self.run_installer("/dev/stderr")
            self.assertEqual(WOULD_CHANGE, status, err)
            self.assertEqual("", out)
            self.assertEqual("planned", report_in(err)["outcome"])
        # A descriptor the caller passed: a pipe, and a log it appends to,
        # whose earlier lines stay.
        log = os.path.join(self.work, "log")
        with open(log, "w") as f:
            f.write("earlier line\n")
        read_end, write_end = os.pipe()
        log_fd = os.open(log, os.O_WRONLY | os.O_APPEND)
        for target, fd in (("/dev/fd/%d" % write_end, write_end),
                           ("/proc/self/fd/%d" % log_fd, log_fd)):
            with self.subTest(target):
                p = self.installer(target, pass_fds=(fd,))
                out, err = p.communicate(timeout=WAIT)
                self.assertEqual(WOULD_CHANGE, p.returncode, err)
        os.close(write_end)
        os.close(log_fd)
        with os.fdopen(read_end) as f:
            self.assertTrue(is_report(f.read()))
        with open(log) as f:
            earlier, rest = f.read().split("\n", 1)
        self.assertEqual("earlier line", earlier)
        self.assertTrue(is_report(rest), rest)

    @unittest.skipUnless(os.geteuid() == 0, "needs root for a mount namespace of its own")
    def test_in_a_private_dev_the_devices_stay_devices_and_the_streams_get_it(self):
        # A container's /dev: a tmpfs with the few nodes it needs, /dev/stdout
        # and /dev/stderr links to the process's descriptors. The installer
        # runs in it as root for each target; then another user writes to
        # /dev/null as before.
        script = r"""
import json, os, stat, subprocess, sys
exe, args = sys.argv[1], json.loads(sys.argv[2])
subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev"], check=True)
os.mknod("/dev/null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
os.mknod("/dev/zero", 0o666 | stat.S_IFCHR, os.makedev(1, 5))
for n in ("null", "zero"):
    os.chmod("/dev/" + n, 0o666)
os.symlink("/proc/self/fd/1", "/dev/stdout")
os.symlink("/proc/self/fd/2", "/dev/stderr")
runs = {}
for target in ("/dev/null", "/dev/zero", "/dev/stdout", "/dev/stderr"):
    p = subprocess.run([exe] + args + ["--report", target], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    runs[target] = {"status": p.returncode, "out": p.stdout.decode(), "err": p.stderr.decode()}
nodes = {}
for n in ("null", "zero", "stdout", "stderr"):
    st = os.lstat("/dev/" + n)
    nodes[n] = {"kind": stat.S_IFMT(st.st_mode), "mode": st.st_mode & 0o7777,
                "rdev": st.st_rdev if stat.S_ISCHR(st.st_mode) else None}
other = subprocess.run(["setpriv", "--reuid=%d" % 65534, "--regid=%d" % 65534,
                        "--clear-groups", "sh", "-c", "echo hi > /dev/null"],
                       stderr=subprocess.PIPE)
print(json.dumps({"runs": runs, "nodes": nodes, "other": other.returncode,
                  "other_err": other.stderr.decode()}))
"""
        args = ["-S", "--dry-run", "--template-dir", self.tmpl]
        env = self.env()
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "--",
                            sys.executable, "-c", script, self.exe, json.dumps(args)],
                           env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
        if p.returncode != 0 and b"unshare" in p.stderr:
            self.skipTest("no mount namespace here: %s" % p.stderr.decode().strip())
        self.assertEqual(0, p.returncode, p.stderr.decode())
        got = json.loads(p.stdout)
        for target, r in got["runs"].items():
            with self.subTest(target):
                self.assertEqual(WOULD_CHANGE, r["status"], r["err"])
                self.assertNotIn("The report could not be written", r["err"])
        for name, rdev in (("null", os.makedev(1, 3)), ("zero", os.makedev(1, 5))):
            node = got["nodes"][name]
            self.assertEqual((stat.S_IFCHR, 0o666, rdev), (node["kind"], node["mode"], node["rdev"]),
                             name + " stays the device it was")
            self.assertEqual("", got["runs"]["/dev/" + name]["out"])
        for name in ("stdout", "stderr"):
            self.assertEqual(stat.S_IFLNK, got["nodes"][name]["kind"], name + " stays a link")
        self.assertTrue(is_report(got["runs"]["/dev/stdout"]["out"]))
        self.assertEqual("", got["runs"]["/dev/stderr"]["out"])
        self.assertEqual("planned", report_in(got["runs"]["/dev/stderr"]["err"])["outcome"])
        self.assertEqual(0, got["other"], "another user still writes to /dev/null: "
                         + got["other_err"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_root_writes_no_report_into_another_users_folder(self):
        # The user's folder, with a link of theirs at the report's name to a
        # file of root's: root writes nothing there and follows nothing.
        rep = os.path.join(self.root, "users", "u", "rep")
        os.makedirs(rep)
        victim = os.path.join(self.work, "root-owned")
        with open(victim, "w") as f:
            f.write("root's file")
        os.symlink(victim, os.path.join(rep, "r.json"))
        for p in (os.path.dirname(rep), rep):
            os.chown(p, OTHER_UID, OTHER_UID)
        os.lchown(os.path.join(rep, "r.json"), OTHER_UID, OTHER_UID)
        users = os.path.join(self.root, "users")
        before = snapshot(users)
        target = os.path.join(rep, "r.json")
        status, out, err = self.run_installer(target, dry=False)
        # Said before anything is installed, and the run does not start.
        self.assertEqual(FAILED, status, err)
        self.assertTrue(err.startswith(
            "The report could not be written: %s\n%s belongs to the user %d. As root, "
            "the installation does not write its report into another user's files: "
            "name a report file in a folder of root's, or run it as %d.\n"
            % (target, rep, OTHER_UID, OTHER_UID)), err)
        self.assertFalse(os.path.exists(self.tmpl), "nothing installed")
        self.assertEqual(before, snapshot(users), "the user's folder is as it was")
        with open(victim) as f:
            self.assertEqual("root's file", f.read())


if __name__ == "__main__":
    unittest.main()
