# Bad inputs through the real wizard in an X server: hostile kits (made here
# byte by byte, since the packer never writes them), a description document
# that points outside the template directory, odd and unwritable launcher
# files, a full or oddly named template directory, a missing or read-only
# TMPDIR. Each checks what the user sees (boxes and pages, from the wizard's
# trace) and that the template directory, the launcher file and the temporary
# directory are as they were, or as the success says.
import os
import stat
import struct
import zlib

from harness import (EN, MB_ERROR_OK, NEXT, RESULT_OK, T2001, T2010, WizardTest, run, snapshot,
                     write_file)

FILETIME_1970 = 116444736000000000


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def s(text):
    units = text.encode("utf-16-le")
    return u32(len(units) // 2) + units


def desc_record(lang, product, vendor, doc):
    body = s(lang) + s(product) + s(vendor) + s(doc)
    return u32(4 + len(body)) + body


def unpacked_kit(files, descs=(("en", "P", "V", ""),), count=None, reverse=False):
    """files: (name, bytes, unix time); data laid out in order, or with
    `reverse` in the opposite order of the table."""
    out = u32(1) + u32(len(descs)) + b"".join(desc_record(*d) for d in descs)
    out += u32(len(files) if count is None else count)
    laid = list(reversed(files)) if reverse else list(files)
    where, offset = {}, 0
    for name, data, _ in laid:
        where[name] = offset
        offset += len(data)
    for name, data, mtime in files:
        ft = FILETIME_1970 + mtime * 10000000
        body = s(name) + u32(ft) + u32(ft >> 32) + u32(where[name]) + u32(len(data))
        out += u32(4 + len(body)) + body
    return out + b"".join(data for _, data, _ in laid)


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def can_mount():
    return os.geteuid() == 0


class WizardBadInputsTest(WizardTest):

    def write_kit(self, unpacked):
        path = os.path.join(self.kitdir, "vornx8.efd")
        with open(path, "wb") as f:
            f.write(deflate(unpacked))
        return path

    def remount_read_only(self, path):
        run(["mount", "-o", "remount,ro", path])

    def template_dir_with_old_files(self):
        tmpl = os.path.join(self.root, "templates")
        write_file(os.path.join(tmpl, "a.txt"), "old a", T2001)
        write_file(os.path.join(tmpl, "keep.txt"), "unrelated", T2001)
        return tmpl

    def expect_install_error(self, w):
        box = w.message_box(EN["install_error"], MB_ERROR_OK)
        self.assertEqual(w.answer(box, "ok"), RESULT_OK)
        w.wait_page("ErrorFinal", EN["error_finish"])
        w.click(NEXT)  # Finish
        w.assert_ended_cleanly()

    def expect_damaged_box(self, w):
        box = w.message_box(EN["damaged"], MB_ERROR_OK)
        self.assertEqual(w.answer(box, "ok"), RESULT_OK)
        w.assert_ended_cleanly()
        self.assertEqual(w.trace.all("page"), [], "no window after a failed check")

    # ---- kits -----------------------------------------------------------------------

    def test_name_leaving_the_template_directory_stops_with_error_and_changes_nothing(self):
        tmpl = self.template_dir_with_old_files()
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        self.write_kit(unpacked_kit([("a.txt", b"new a", T2010),
                                     ("new/b.txt", b"new b", T2010),
                                     ("..\\outside\\escape.txt", b"escaped", T2010)]))
        before = snapshot(tmpl)
        w = self.start()
        w.start_installing(path=tmpl)
        self.expect_install_error(w)
        self.assertEqual(snapshot(tmpl), before)
        self.assertEqual(os.listdir(outside), [])
        self.assertFalse(os.path.exists(os.path.join(outside, "escape.txt")))
        self.assertFalse(os.path.exists(self.config_path()), "nothing recorded after a failure")
        self.assert_tmp_clean()

    def test_kits_damaged_in_their_tables_show_the_damaged_box_before_any_window(self):
        good = unpacked_kit([("a.txt", b"a" * 100, T2010), ("b/c.txt", b"c" * 50, T2010)])
        data_start = len(good) - 150
        cases = [
            ("file count 2^32-1", unpacked_kit([("a.txt", b"abc", T2010)], count=0xFFFFFFFF)),
            ("cut inside the file table", good[:data_start - 7]),
            ("record size below 4", good[:8] + u32(3) + good[12:]),
        ]
        for note, kit in cases:
            with self.subTest(note):
                self.write_kit(kit)
                w = self.start(name="wizard-%d" % len(self.procs))
                self.expect_damaged_box(w)
                self.assertFalse(os.path.exists(self.default_template_dir()))
                self.assert_tmp_clean()

    def test_description_document_outside_the_template_directory_is_not_opened(self):
        # The kit names a document two levels above the template directory; a
        # file of that name exists there. Finish must not hand it to the opener.
        tmpl = os.path.join(self.root, "a", "b", "templates")
        secret = os.path.join(self.root, "a", "secret.htm")
        write_file(secret, "<html>not the kit's</html>")
        self.write_kit(unpacked_kit([("readme.htm", b"<html>kit</html>", T2010)],
                                    descs=(("en", "P", "V", "..\\..\\secret.htm"),)))
        w = self.start()
        w.start_installing(path=tmpl + "/")
        w.wait_page("SuccessFinal", EN["success"])
        w.click(NEXT)  # Finish with the box ticked
        w.assert_ended_cleanly()
        self.assertEqual(self.xdg_calls(), [], "the opener got a file outside the template "
                                               "directory")

    # ---- launcher files ----------------------------------------------------------------

    def test_launcher_file_with_bom_and_crlf_keeps_its_lines_and_gets_the_directory(self):
        listed = os.path.join(self.root, "listed")
        os.makedirs(listed)
        before = ("\ufeffConfigurationTemplatesLocation=%s\r\n"
                  "ConfigurationTemplatesLocation=%s\r\nOther=1\r\n" % (listed, listed)).encode()
        write_file(self.config_path(), before)
        self.write_kit(unpacked_kit([("a.txt", b"new a", T2010)]))
        target = os.path.join(self.root, "t")
        w = self.start()
        w.wait_page("Welcome")
        w.click(NEXT)
        w.wait_page("SelectPath")
        # Neither line names a usable directory: one key has the mark in front,
        # the other value ends in a carriage return.
        self.assertEqual(w.trace.wait("entry"), self.default_template_dir())
        w.type_path(target)
        w.click(NEXT)
        w.wait_page("SuccessFinal", EN["success"])
        w.click(NEXT)
        w.assert_ended_cleanly()
        with open(self.config_path(), "rb") as f:
            after = f.read()
        self.assertEqual(after, ("\ufeffConfigurationTemplatesLocation=%s\r\n"
                                 "ConfigurationTemplatesLocation=%s\n"
                                 "ConfigurationTemplatesLocation=%s\r\nOther=1\r\n"
                                 % (listed, target, listed)).encode())
        self.assertEqual(os.listdir(os.path.dirname(self.config_path())), ["vornstart.cfg"])
        self.assert_tmp_clean()

    def test_unwritable_launcher_file_is_left_alone_and_the_success_page_says_so(self):
        listed = os.path.join(self.root, "listed")
        os.makedirs(listed)
        content = ("Editor=vi\nConfigurationTemplatesLocation=%s\n" % listed).encode()
        cfg_dir = os.path.dirname(self.config_path())
        if can_mount():
            # Permissions do not bind root: a read-only file system does.
            self.mount_tmpfs(cfg_dir, 1 << 20)
            write_file(self.config_path(), content)
            self.remount_read_only(cfg_dir)
        else:
            write_file(self.config_path(), content)
            os.chmod(self.config_path(), 0o444)
        self.write_kit(unpacked_kit([("a.txt", b"new a", T2010)]))
        w = self.start()
        w.wait_page("Welcome")
        w.click(NEXT)
        w.wait_page("SelectPath")
        self.assertEqual(w.trace.wait("entry"), listed)
        w.click(NEXT)
        w.wait_page("SuccessFinal", EN["success"])
        # Installed, but the launcher does not know the directory: the page says
        # which file, why, and what to do.
        details = w.page_details()
        self.assertIn("The launcher does not know the template directory: %s could not be "
                      "written (Read-only file system). Add the line "
                      "ConfigurationTemplatesLocation=%s to it by hand" % (self.config_path(), listed),
                      details)
        w.click(NEXT)
        w.assert_ended_cleanly()
        self.assertEqual(w.trace.all("msgbox"), [], "said on the page, not in a box")
        with open(self.config_path(), "rb") as f:
            self.assertEqual(f.read(), content)
        with open(os.path.join(listed, "a.txt")) as f:
            self.assertEqual(f.read(), "new a")
        self.assert_tmp_clean()

    def test_fifo_as_kit_shows_the_damaged_box_at_once(self):
        # A named pipe without a writer once held the open for ever and left an
        # empty temporary file; it is no kit, and the wizard says so at once.
        os.mkfifo(os.path.join(self.kitdir, "vornx8.efd"))
        w = self.start()
        self.expect_damaged_box(w)
        self.assertFalse(os.path.exists(self.default_template_dir()))
        self.assertFalse(os.path.exists(self.config_path()))
        self.assert_tmp_clean()

    def test_fifo_as_launcher_file_is_passed_over_and_the_success_page_says_so(self):
        # Reading it never waits; it is no launcher file, so it is neither read
        # nor replaced, and the installation goes on into the default directory;
        # the page says that the launcher does not know it.
        os.makedirs(os.path.dirname(self.config_path()))
        os.mkfifo(self.config_path())
        self.write_kit(unpacked_kit([("a.txt", b"new a", T2010)]))
        w = self.start()
        w.wait_page("Welcome")
        w.click(NEXT)
        w.wait_page("SelectPath")
        self.assertEqual(w.trace.wait("entry"), self.default_template_dir())
        w.click(NEXT)
        w.wait_page("SuccessFinal", EN["success"])
        self.assertIn("The launcher does not know the template directory: " + self.config_path(),
                      w.page_details())
        w.click(NEXT)
        w.assert_ended_cleanly()
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.config_path()).st_mode))
        with open(os.path.join(self.default_template_dir(), "a.txt")) as f:
            self.assertEqual(f.read(), "new a")
        self.assert_tmp_clean()

    # ---- template and temporary directories ---------------------------------------------

    def test_template_directory_with_shell_metacharacters_is_taken_literally(self):
        target = os.path.join(self.root, "t $(touch pwned) `touch pwned2`; touch pwned3 & x")
        self.write_kit(unpacked_kit([("a.txt", b"new a", T2010), ("d/b.txt", b"b", T2010)]))
        w = self.start()
        w.start_installing(path=target)
        w.wait_page("SuccessFinal", EN["success"])
        w.click(NEXT)
        w.assert_ended_cleanly()
        with open(os.path.join(target, "d", "b.txt")) as f:
            self.assertEqual(f.read(), "b")
        for name in ("pwned", "pwned2", "pwned3", "x"):
            self.assertFalse(os.path.exists(os.path.join(self.root, name)), name)
            self.assertFalse(os.path.exists(os.path.join(self.root, "t", name)), name)
        with open(self.config_path()) as f:
            self.assertEqual(f.read(), "ConfigurationTemplatesLocation=%s\n" % target)
        self.assert_tmp_clean()

    def test_full_template_disk_shows_error_and_keeps_the_old_files(self):
        if not can_mount():
            self.skipTest("a full disk needs a small file system, which only root can mount")
        tmpl = os.path.join(self.root, "templates")
        self.mount_tmpfs(tmpl, 64 * 1024)
        write_file(os.path.join(tmpl, "a.txt"), "old a", T2001)
        before = snapshot(tmpl)
        big = bytes(range(256)) * 1000  # 256 000 bytes for 64 KiB of room
        self.write_kit(unpacked_kit([("a.txt", b"new a", T2010), ("big/payload.bin", big, T2010)]))
        w = self.start()
        w.start_installing(path=tmpl)
        self.expect_install_error(w)
        self.assertEqual(snapshot(tmpl), before)
        self.assertFalse(os.path.exists(self.config_path()))
        self.assert_tmp_clean()

    def test_missing_tmpdir_falls_back_to_tmp_and_leaves_nothing_there(self):
        def ours():
            return {n for n in os.listdir("/tmp") if n.startswith(("edf", "qxstp"))}
        before = ours()
        self.write_kit(unpacked_kit([("a.txt", b"new a", T2010)]))
        w = self.start(["-S"], env={"TMPDIR": os.path.join(self.root, "no", "such", "dir")})
        w.assert_ended_cleanly(timeout=60)
        with open(os.path.join(self.default_template_dir(), "a.txt")) as f:
            self.assertEqual(f.read(), "new a")
        self.assertFalse(os.path.exists(os.path.join(self.root, "no")))
        self.assertEqual(ours() - before, set(), "left in /tmp")

    def test_read_only_tmpdir_shows_the_damaged_box(self):
        # The kit cannot be unpacked; the wizard says so the only way it has,
        # before any window, and nothing is created anywhere.
        if can_mount():
            self.mount_tmpfs(self.tmp, 1 << 20, read_only=True)
        else:
            os.chmod(self.tmp, 0o555)
        # Its data out of order: only such a kit is unpacked into TMPDIR
        # (one in order is streamed into the template directory).
        self.write_kit(unpacked_kit([("a.txt", b"new a", T2010), ("b.txt", b"b", T2010)],
                                    reverse=True))
        w = self.start()
        self.expect_damaged_box(w)
        self.assertFalse(os.path.exists(self.default_template_dir()))
        self.assertFalse(os.path.exists(self.config_path()))
        self.assert_tmp_clean()
