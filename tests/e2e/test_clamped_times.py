# Kit file times that a file system cannot keep, with the real installer: a
# kit whose files are from 2100 and 2500 is installed, then dry-run and
# installed again, on each file system the machine can give the test (its
# temporary directory, whatever that is; a tmpfs, which keeps 2500; ext4
# images with 256-byte inodes, which keep up to 2446, and 128-byte inodes,
# which keep up to 2038). The second run leaves every file as it is, and its
# dry run says so. vornkit verify warns of the time ext4 cannot keep.
import json
import os
import shutil
import struct
import subprocess
import unittest
import zlib

from harness import T2010, VORNKIT, WAIT, PrivateDirsTest, run

T2100 = 4102444800   # 2100-01-01 00:00:00 UTC: past 2038, within ext4's range
T2500 = 16725225600  # 2500-01-01 00:00:00 UTC: past ext4's 2446-05-10
EXT4_LATEST = 0x37FFFFFFF
LATEST_2038 = 0x7FFFFFFF
INSTALLED, WOULD_CHANGE = 0, 6


def write_kit(path, files):
    """A kit (one English description) of `files`, (name, content, seconds since 1970),
    whose data lie in the order of the file table."""
    u32 = lambda v: struct.pack("<I", v)
    text = lambda t: u32(len(t)) + t.encode("utf-16-le")
    desc = text("en") + text("P") + text("V") + text("")
    head = u32(1) + u32(1) + u32(4 + len(desc)) + desc + u32(len(files))
    data = b""
    for name, content, seconds in files:
        ft = 116444736000000000 + seconds * 10000000
        body = (text(name) + u32(ft & 0xFFFFFFFF) + u32(ft >> 32) + u32(len(data)) +
                u32(len(content)))
        head += u32(4 + len(body)) + body
        data += content
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    with open(path, "wb") as f:
        f.write(c.compress(head + data) + c.flush())


class ClampedTimesTest(PrivateDirsTest):
    root_prefix = "vorn-times-"

    KIT = [("late.tpl", b"from 2500", T2500), ("mid.tpl", b"from 2100", T2100),
           ("now.tpl", b"from 2010", T2010), ("old.tpl", b"new version", T2500)]

    def setUp(self):
        super().setUp()
        self.use_shipped(window=False)
        write_kit(os.path.join(self.kitdir, "vornx8.efd"), self.KIT)

    def installer(self, tmpl, *args):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "TMPDIR": self.tmp, "LANG": "C.UTF-8"}
        p = subprocess.run([self.exe, "-S", "--template-dir", tmpl, "--report", "-"] + list(args),
                           env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
        return p.returncode, json.loads(p.stdout), p.stderr.decode()

    def ext4_image(self, inode_size):
        """An ext4 file system with inodes of `inode_size` bytes, loop-mounted below the test's
        directory; skips where it cannot be made or mounted (not root, no loop devices)."""
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
            self.skipTest("needs root and mkfs.ext4 for an ext4 image")
        image = os.path.join(self.root, "ext4-%d.img" % inode_size)
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        run(["mkfs.ext4", "-q", "-F", "-I", str(inode_size), image])
        mnt = os.path.join(self.root, "ext4-%d" % inode_size)
        os.makedirs(mnt)
        r = run(["mount", "-o", "loop", image, mnt], check=False)
        if r.returncode != 0:
            self.skipTest("cannot mount an ext4 image here: %s"
                          % r.stderr.decode(errors="replace").strip())
        self.mounts.append(mnt)
        return mnt

    def install_twice(self, base, latest=None):
        """Installs the kit into a template directory below `base`, then dry-runs and
        installs it again: the second time nothing changes. `latest`: what the file
        system keeps of a later time (None: whatever it keeps, as found)."""
        tmpl = os.path.join(base, "templates")
        os.makedirs(tmpl)
        old = os.path.join(tmpl, "old.tpl")
        with open(old, "wb") as f:
            f.write(b"old version")
        os.utime(old, (T2010, T2010))  # older than the kit's: replaced

        status, report, err = self.installer(tmpl)
        self.assertEqual(INSTALLED, status, err)
        self.assertEqual({"installed": 3, "replaced": 1, "kept": 0, "undone": 0},
                         report["counts"])
        first = {name: os.stat(os.path.join(tmpl, name)) for name, _, _ in self.KIT}
        stored = {name: first[name].st_mtime for name in first}
        if latest is not None:
            self.assertEqual({n: min(t, latest) for n, _, t in self.KIT}, stored,
                             "each time as the file system keeps it")
        for name, content, _ in self.KIT:
            with open(os.path.join(tmpl, name), "rb") as f:
                self.assertEqual(content, f.read())

        status, report, err = self.installer(tmpl, "--dry-run")
        self.assertEqual(INSTALLED, status, "nothing would change: " + err)
        self.assertEqual({os.path.join(tmpl, n): "keep" for n, _, _ in self.KIT},
                         {f["path"]: f["action"] for f in report["files"]})
        self.assertFalse(report["changed"])

        status, report, err = self.installer(tmpl)
        self.assertEqual(INSTALLED, status, err)
        self.assertEqual({"installed": 0, "replaced": 0, "kept": 4, "undone": 0},
                         report["counts"])
        self.assertFalse(report["changed"])
        for name, st in first.items():
            now = os.stat(os.path.join(tmpl, name))
            self.assertEqual((st.st_ino, st.st_ctime_ns, st.st_mtime),
                             (now.st_ino, now.st_ctime_ns, now.st_mtime), name + " untouched")
        return stored

    def test_on_the_machines_temporary_directory(self):
        stored = self.install_twice(self.root)
        # Whatever it is (ext4 here, tmpfs elsewhere), it keeps 2100 and
        # 2010, and 2500 as far as it can.
        self.assertEqual((T2100, T2010), (stored["mid.tpl"], stored["now.tpl"]))
        self.assertLessEqual(stored["late.tpl"], T2500)

    def test_on_a_tmpfs_which_keeps_2500(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a tmpfs")
        base = os.path.join(self.root, "tmpfs")
        self.mount_tmpfs(base, 1 << 20)
        self.install_twice(base, latest=T2500)

    def test_on_ext4_with_256_byte_inodes_which_keeps_up_to_2446(self):
        self.install_twice(self.ext4_image(256), latest=EXT4_LATEST)

    def test_on_ext4_with_128_byte_inodes_which_keeps_up_to_2038(self):
        self.install_twice(self.ext4_image(128), latest=LATEST_2038)

    def test_vornkit_verify_warns_of_the_time_ext4_cannot_keep(self):
        kit = os.path.join(self.kitdir, "vornx8.efd")
        r = run([VORNKIT, "verify", kit])
        err = r.stderr.decode()
        self.assertIn('vornkit: warning: %s: file 1 "late.tpl": last write 2500-01-01 00:00:00 '
                      "UTC lies after 2446-05-10 22:38:55, the latest time ext4 keeps" % kit, err)
        self.assertNotIn('"mid.tpl"', err)
        self.assertNotIn('"now.tpl"', err)
        self.assertIn(": sound: ", r.stdout.decode())


if __name__ == "__main__":
    unittest.main()
