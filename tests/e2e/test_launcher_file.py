# The launcher's file as users' machines have it: several installers at once
# for one user, a file with a line of many megabytes, and keys of other
# programs that differ from ours only in letter case. The real binary, with
# no display.
import filecmp
import json
import os
import subprocess
import unittest

from harness import WAIT, PrivateDirsTest, wait_until, wizard_env, write_file

INSTALLED, NOT_RECORDED = 0, 7
KEY = b"ConfigurationTemplatesLocation"


def ours(*dirs):
    return b"".join(KEY + b"=" + d.encode() + b"\n" for d in dirs)


class LauncherFileTest(PrivateDirsTest):
    root_prefix = "vorn-launcher-"

    def setUp(self):
        super().setUp()
        self.procs = []

    def stop_processes(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    def start(self, name, args, env=None):
        """vornsetup with `args`, its error output in NAME.stderr, standard output
        discarded (a report goes to a file)."""
        e = wizard_env(self, os.path.join(self.root, name + ".trace"), env)
        e.pop("DISPLAY", None)
        with open(os.path.join(self.root, name + ".stderr"), "wb") as err:
            p = subprocess.Popen([self.exe] + list(args), env=e, cwd=self.root,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=err, start_new_session=True)
        self.procs.append(p)
        return p

    def stderr_of(self, name):
        with open(os.path.join(self.root, name + ".stderr"), "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def test_installers_started_together_for_one_user_all_record_their_directories(self):
        # Every run is held inside its copy, after it read the launcher's list,
        # until all of them are: they then record at once, each with the list
        # it read before any other recorded. (Each starts once the one before
        # it is held: the recording is what this test is about, not starts
        # that meet in the state directory.)
        count = 24
        self.make_kit({"a.txt": "a", "gate/b.tpl": "b"})
        before = b"Editor=vi\n" + ours("/before/all") + b"Tail=no line feed"
        write_file(self.config_path(), before)
        waiting = os.path.join(self.root, "waiting")
        release = os.path.join(self.root, "release")
        env = {"VORNSEAM_HOLD_DIR": "gate", "VORNSEAM_HOLD_WAITING": waiting,
               "VORNSEAM_HOLD_RELEASE": release}

        def held(runs):
            if runs[-1].poll() is not None:
                return True
            return os.path.exists(waiting) and len(open(waiting).read().splitlines()) == len(runs)

        dirs = [os.path.join(self.root, "t%02d" % i) for i in range(count)]
        runs = []
        for i, d in enumerate(dirs):
            runs.append(self.start("run%02d" % i, [
                "-S", "--template-dir", d, "--report",
                os.path.join(self.root, "report%02d.json" % i)], env))
            wait_until(lambda: held(runs), WAIT, "installer %d held in its copy" % i)
            self.assertIsNone(runs[-1].poll(), "run %d ended before the gate:\n%s"
                              % (i, self.stderr_of("run%02d" % i)))
        write_file(release, "")
        for i, p in enumerate(runs):
            rc = p.wait(timeout=WAIT * 2)
            self.assertEqual(rc, INSTALLED, "run %d:\n%s" % (i, self.stderr_of("run%02d" % i)))
            with open(os.path.join(self.root, "report%02d.json" % i)) as f:
                launcher = json.load(f)["launcher"]
            self.assertTrue(launcher["recorded"], "run %d: %r" % (i, launcher))

        text = self.read_config()
        lines = text.split(b"\n")
        self.assertEqual(lines[0], b"Editor=vi")
        self.assertEqual(lines[-1], b"Tail=no line feed")
        recorded = [l[len(KEY) + 1:].decode() for l in lines if l.startswith(KEY + b"=")]
        self.assertEqual(sorted(recorded), sorted(dirs + ["/before/all"]),
                         "every directory recorded once")
        self.assertEqual(os.listdir(os.path.dirname(self.config_path())), ["vornstart.cfg"])

    def write_big_file(self, path, parts, size):
        """`parts` as bytes, the marker None standing for `size` bytes of 'x',
        written a MiB at a time (this test process must stay small: its peak is
        part of what the kernel says of a child it starts)."""
        chunk = b"x" * (1 << 20)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            for part in parts:
                if part is not None:
                    f.write(part)
                    continue
                left = size
                while left > 0:
                    f.write(chunk[:min(left, len(chunk))])
                    left -= len(chunk)

    def test_recording_holds_no_long_line_of_the_launcher_file_in_memory(self):
        # A line of 40 MB, as our key's value, as a case variant's, as another
        # key's, and as a line without "=": the run's peak memory stays below
        # the line's length (it held 18 times the line once), and the line
        # comes back byte for byte.
        size = 40 << 20
        self.make_kit({"a.txt": "a"})
        self.use_shipped(window=False)
        target = os.path.join(self.root, "t")
        cases = [
            ("ours", KEY + b"=/", True),
            ("a case variant of our key", b"configurationtemplateslocation=/", False),
            ("another key", b"Blob=", False),
            ("no =", b"", False),
        ]
        expected = os.path.join(self.root, "expected.cfg")
        for i, (note, head, is_ours) in enumerate(cases):
            with self.subTest(note):
                before = [b"Editor=vi\n", head, None, b"\n" + ours("/old") + b"Tail=1\n"]
                if is_ours:  # ours first where our first line stood; the long one stays
                    after = [b"Editor=vi\n" + ours(target, "/old"), head, None, b"\nTail=1\n"]
                else:
                    after = [b"Editor=vi\n", head, None, b"\n" + ours(target, "/old") + b"Tail=1\n"]
                self.write_big_file(self.config_path(), before, size)
                self.write_big_file(expected, after, size)
                p = self.start("big%d" % i, ["-S", "--template-dir", target])
                _, status, usage = os.wait4(p.pid, 0)
                p.returncode = os.waitstatus_to_exitcode(status)
                self.assertEqual(p.returncode, INSTALLED, self.stderr_of("big%d" % i))
                peak = usage.ru_maxrss * 1024
                self.assertLess(peak, size, "peak resident memory %d MiB" % (peak >> 20))
                self.assertTrue(filecmp.cmp(self.config_path(), expected, shallow=False),
                                "the launcher file is not as expected")
                os.unlink(expected)

    def test_another_programs_case_variant_of_our_key_is_neither_recorded_nor_proposed(self):
        other = os.path.join(self.root, "theirs")
        os.makedirs(other)
        self.make_kit({"a.txt": "a"})
        variant = b"configurationtemplateslocation=" + other.encode() + b"\r\n"
        target = os.path.join(self.root, "t")
        with self.subTest("recorded after an installation"):
            write_file(self.config_path(), variant + ours("/ours") + b"Other=1\r\n")
            p = self.start("chosen", ["-S", "--template-dir", target])
            self.assertEqual(p.wait(timeout=WAIT), INSTALLED, self.stderr_of("chosen"))
            self.assertEqual(self.read_config(), variant + ours(target, "/ours") + b"Other=1\r\n")
        with self.subTest("proposed as the template directory"):
            # Only the variant names a directory that can be written: the
            # proposal is the default one, and nothing goes into the other's.
            variant = b"configurationtemplateslocation=" + other.encode() + b"\n"
            write_file(self.config_path(), variant)
            p = self.start("proposed", ["-S"])
            self.assertEqual(p.wait(timeout=WAIT), INSTALLED, self.stderr_of("proposed"))
            self.assertEqual(os.listdir(other), [])
            self.assertTrue(os.path.exists(os.path.join(self.default_template_dir(), "a.txt")))
            self.assertEqual(self.read_config(),
                             variant + ours(self.default_template_dir().rstrip("/")))


if __name__ == "__main__":
    unittest.main()
