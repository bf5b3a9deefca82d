# What the wizard checks before its window appears: where the kit is looked for
# (beside the executable, or the current directory with usecwd), a missing or
# damaged kit, and too little temporary space.
import os
import shutil

from harness import (write_out_of_order_kit, EN, MB_ERROR_OK, RESULT_OK, T2001, WizardTest, snapshot, write_file)


class StartupChecksTest(WizardTest):

    def assert_box_then_end(self, w, text, tmp=None, status=0):
        """A box with `text` comes up before any window, waits for OK, and the wizard ends
        with `status` (with -S the unattended one)."""
        box = w.message_box(text, MB_ERROR_OK)
        self.assertEqual(w.window_name(box), EN["title"], "the box carries the window title")
        self.assertTrue(w.running(), "the box is up while the wizard runs")
        self.assertEqual(w.answer(box, "ok"), RESULT_OK)
        w.assert_ended_cleanly(status=status)
        # It waited for the answer: the end comes after it.
        kinds = [k for k, _ in w.trace.events()]
        self.assertLess(kinds.index("msgbox-result"), kinds.index("end"), "ended after the answer")
        self.assertEqual(w.trace.all("title"), [], "no main window after a failed check")
        self.assertEqual(w.trace.all("page"), [])
        self.assertFalse(os.path.exists(self.config_path()))
        self.assertEqual(os.listdir(tmp or self.tmp), [], "temporary directory left clean")

    # ---- where the kit is looked for -------------------------------------------------

    def test_usecwd_takes_kit_from_current_directory(self):
        cwd = os.path.join(self.root, "cwd")
        os.makedirs(cwd)
        self.make_kit({"from-cwd.txt": ("cwd kit", T2001)}, dest=os.path.join(cwd, "vornx8.efd"))
        w = self.start(["usecwd", "-S"], cwd=cwd)
        w.assert_ended_cleanly(timeout=60)
        self.assertTrue(os.path.isfile(os.path.join(self.default_template_dir(), "from-cwd.txt")))

    def test_usecwd_ignores_kit_beside_executable(self):
        cwd = os.path.join(self.root, "cwd")
        os.makedirs(cwd)
        self.make_kit({"a.txt": "a"})  # beside the executable only
        w = self.start(["usecwd", "-S"], cwd=cwd)
        self.assert_box_then_end(w, EN["no_source"], status=2)
        self.assertEqual(w.trace.all("msgbox-detail"), ["Looked for in: " + os.path.join(cwd, "vornx8.efd")])

    def test_kit_taken_beside_executable_whatever_the_current_directory(self):
        cwd = os.path.join(self.root, "cwd")
        os.makedirs(cwd)
        self.make_kit({"from-exe-dir.txt": ("exe kit", T2001)})
        self.make_kit({"from-cwd.txt": ("cwd kit", T2001)}, dest=os.path.join(cwd, "vornx8.efd"))
        # Without usecwd (which counts only as the first argument).
        w = self.start(["-S"], cwd=cwd)
        w.assert_ended_cleanly(timeout=60)
        target = self.default_template_dir()
        self.assertEqual(sorted(os.listdir(target)), ["from-exe-dir.txt"])

    def test_kit_found_beside_executable_started_through_a_symlink(self):
        # The executable's own directory is where the binary really is.
        self.make_kit({"real.txt": ("real dir kit", T2001)})
        linkdir = os.path.join(self.root, "links")
        os.makedirs(linkdir)
        os.symlink(self.exe, os.path.join(linkdir, "vornsetup"))
        w = self.start(["-S"], exe=os.path.join(linkdir, "vornsetup"), cwd=linkdir)
        w.assert_ended_cleanly(timeout=60)
        self.assertTrue(os.path.isfile(os.path.join(self.default_template_dir(), "real.txt")))

    def test_kit_found_beside_executable_in_a_directory_path_over_260_bytes(self):
        deep = os.path.join(self.root, "d" * 120, "e" * 120, "f" * 120)
        os.makedirs(deep)
        self.assertGreater(len(os.path.join(deep, "vornsetup")), 360)
        exe = os.path.join(deep, "vornsetup")
        shutil.copy2(self.exe, exe)
        self.make_kit({"deep.txt": ("deep kit", T2001)}, dest=os.path.join(deep, "vornx8.efd"))
        w = self.start(["-S"], exe=exe)
        w.assert_ended_cleanly(timeout=60)
        self.assertEqual(w.trace.all("msgbox"), [])
        self.assertTrue(os.path.isfile(os.path.join(self.default_template_dir(), "deep.txt")))

    # ---- bad kits -----------------------------------------------------------------

    def test_missing_kit_shows_not_found_box_even_in_silent_mode(self):
        for args, status in (([], 0), (["-S"], 2)):
            with self.subTest(args=args):
                w = self.start(args, name="wizard%d" % len(self.procs))
                self.assert_box_then_end(w, EN["no_source"], status=status)
                self.assertEqual(w.trace.all("msgbox-detail"),
                                 ["Looked for in: " + os.path.join(self.kitdir, "vornx8.efd")])

    def test_damaged_kit_shows_corrupted_box(self):
        good = self.make_kit({"a.txt": "a" * 5000, "b/c.txt": "c" * 3000},
                             [("en", "P", "V", "a.txt")],
                             dest=os.path.join(self.root, "good.efd"))
        with open(good, "rb") as f:
            data = f.read()
        cases = [
            ("not a deflate stream", b"\xff" * 64),
            ("cut in half", data[: len(data) // 2]),
            ("plain text", b"this is not a kit\n" * 10),
        ]
        kit = os.path.join(self.kitdir, "vornx8.efd")
        for note, content in cases:
            with self.subTest(note):
                write_file(kit, content)
                w = self.start([], name="wizard%d" % len(self.procs))
                self.assert_box_then_end(w, EN["damaged"])

    def test_cut_or_changed_kit_shows_its_box_even_with_every_file_installed(self):
        # Every file in place already: nothing would be copied, and still a
        # kit that lost its last bytes, or that differs from its digest, is
        # refused before any window.
        kit = self.make_kit({"a.txt": "a" * 500, "b/c.txt": "c" * 300})
        w = self.start(["-S"], name="install")
        w.assert_ended_cleanly(timeout=60)
        with open(kit, "rb") as f:
            data = f.read()
        digest = kit + ".sha256"
        mismatch = ("The distribution kit file %s does not match its digest %s: it was damaged "
                    "or changed on the way (an interrupted download or copy, a bad medium). "
                    "Nothing has been installed. Get the kit and its digest again." % (kit, digest))
        changed = bytearray(data)
        changed[len(data) // 2] ^= 0x01
        cases = [("one bit changed, digest beside it", bytes(changed), True, mismatch),
                 ("last 4 bytes cut, no digest", data[:-4], False, EN["damaged"])]
        with open(digest, "rb") as f:
            published = f.read()
        for note, content, with_digest, text in cases:
            with self.subTest(note):
                write_file(kit, content)
                if not with_digest and os.path.exists(digest):
                    os.unlink(digest)
                elif with_digest:
                    write_file(digest, published)
                before = snapshot(self.home)
                w = self.start([], name="wizard%d" % len(self.procs))
                box = w.message_box(text, MB_ERROR_OK)
                self.assertEqual(w.answer(box, "ok"), RESULT_OK)
                w.assert_ended_cleanly()
                self.assertEqual(w.trace.all("page"), [], "no page after a failed check")
                self.assertEqual(snapshot(self.home), before, "templates and launcher file as they were")
                self.assertEqual(os.listdir(self.tmp), [], "temporary directory left clean")

    def test_space_test_in_64_bits_for_kits_from_1431655766_bytes(self):
        # Three times this size wraps to 2 in 32 bits, which 1 MiB free would pass;
        # the kit (sparse, costing no disk) must be judged too big.
        small = self.small_tmpdir()
        with open(os.path.join(self.kitdir, "vornx8.efd"), "wb") as f:
            f.truncate(1431655766)
        w = self.start([], env={"TMPDIR": small})
        self.assert_box_then_end(w, EN["no_space"], tmp=small)

    def test_too_little_temporary_space_shows_box(self):
        small = self.small_tmpdir()
        # An incompressible file makes a kit of about 600 KiB: 3 x 600 KiB > 1 MiB free.
        # Its data lie out of order, so it is unpacked into TMPDIR.
        write_out_of_order_kit(os.path.join(self.kitdir, "vornx8.efd"), os.urandom(600 * 1024))
        w = self.start([], env={"TMPDIR": small})
        self.assert_box_then_end(w, EN["no_space"], tmp=small)
        # The same kit with room enough installs (the box was about space, not the kit).
        w = self.start(["-S"], name="wizard-roomy")
        w.assert_ended_cleanly(timeout=60)
        self.assertTrue(os.path.isfile(os.path.join(self.default_template_dir(), "a.bin")))
