# Unattended installation: with no display and -S the real binary installs
# without a window, says on standard error what a message box would say, shows
# its progress only on a terminal, ends with one closing line and an exit
# status that scripts can read, and takes SIGINT and SIGTERM as a cancel that
# is undone to the end. With a display the same command line shows the window.
import os
import pty
import re
import shutil
import signal
import stat
import struct
import subprocess
import termios
import fcntl
import threading
import unittest
import zlib

from harness import (EN, kit_table, write_out_of_order_kit, GATE_DIR, GATE_INDEX, GATE_PROGRESS, HOLD_OPEN_LIB, T2001, T2010, T2020, VORNSETUP,
                     WAIT, PrivateDirsTest, WizardTest, debug, kill_group, log_line,
                     run, signal_pending, snapshot, summary, undo_started, wait_signal_taken_up,
                     wait_until, wizard_env, write_file)

# Exit statuses of the run without a window.
INSTALLED, FAILED, KIT_UNUSABLE, NO_SPACE, CANCELLED, NO_DISPLAY = 0, 1, 2, 3, 4, 5
NOT_RECORDED = 7  # installed, but the launcher file does not record the directory
# The progress line on a terminal while the worker waits at the gate: the count
# (of the file the line names, beside its percentage) stays, the path may give
# way at its start.
GATE_LINE = r"%3d%% File %d of 400: [^\r]*%s/x\.tpl" % (GATE_PROGRESS, GATE_INDEX + 1, GATE_DIR)

NO_SOURCE_DE = "Die Installationsdatei vornx8.efd wurde nicht gefunden."
SUCCESS_DE = "Die Konfiguration wurde erfolgreich installiert."
LOOKED_FOR_EN = "Looked for in: "
LOOKED_FOR_DE = "Gesucht unter: "
NEEDS_DISPLAY = {
    "en": "The installation wizard needs a display; start it with -S to install without one.",
    "de": "Der Installationsassistent benötigt ein Display; starten Sie ihn mit -S, um ohne "
          "Display zu installieren.",
    "ka": "დაყენების ოსტატს ეკრანი სჭირდება; ეკრანის გარეშე დასაყენებლად გაუშვით ის -S "
          "გასაღებით.",
}



class Run:
    """One run of the wizard with no display, its error output in a file or a pty."""

    def __init__(self, test, args, env=None, name="headless", terminal_columns=None, cwd=None,
                 stderr_fd=None, ignore=()):
        self.test = test
        self.trace_path = os.path.join(test.root, name + ".trace")
        self.stderr_path = os.path.join(test.root, name + ".stderr")
        self.stdout_path = os.path.join(test.root, name + ".stdout")
        e = wizard_env(test, self.trace_path, env)
        self.master = None
        self.pty_output = bytearray()
        self.reader = None
        out = open(self.stdout_path, "wb")
        if stderr_fd is not None:
            err = stderr_fd
        elif terminal_columns is None:
            err = open(self.stderr_path, "wb")
        else:
            self.master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, terminal_columns, 0, 0))
            err = slave
        try:
            def ignored():  # as a script's background job or nohup leaves them
                for sig in ignore:
                    signal.signal(sig, signal.SIG_IGN)
            self.proc = subprocess.Popen([test.exe] + list(args), env=e, cwd=cwd or test.root,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         start_new_session=True, preexec_fn=ignored)
        finally:
            out.close()
            if stderr_fd is not None:
                pass
            elif terminal_columns is None:
                err.close()
            else:
                os.close(slave)
        if self.master is not None:
            self.reader = threading.Thread(target=self._read_pty, daemon=True)
            self.reader.start()
        test.runs.append(self)

    def _read_pty(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # EIO once the last writer has gone
                break
            if not chunk:
                break
            self.pty_output += chunk

    def wait(self, timeout=None):
        try:
            rc = self.proc.wait(timeout=timeout or WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("still running after %s s" % (timeout or WAIT))
        if self.reader is not None:
            self.reader.join(timeout=10)
            os.close(self.master)
            self.master = None
        return rc

    def stderr(self):
        if not os.path.exists(self.stderr_path) and self.reader is None:
            return ""
        if self.reader is not None:
            return self.pty_output.decode("utf-8", errors="replace")
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def wait_output(self, pattern, what):
        """Waits until the error output (on a terminal: what the pty has read so far)
        matches `pattern`, or the run has ended."""
        wait_until(lambda: re.search(pattern, self.stderr()) or self.proc.poll() is not None,
                   WAIT, what)
        self.test.assertRegex(self.stderr(), pattern, "ended before " + what)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def trace_ends(self):
        try:
            with open(self.trace_path, encoding="utf-8") as f:
                return [l[4:] for l in f.read().splitlines() if l.startswith("end ")]
        except FileNotFoundError:
            return []

    def finish(self, status, stderr=None, timeout=None, traced=True, pattern=None):
        """Waits for the end; checks the exit status, the trace's end line (not for the
        shipped build, which writes no trace), an empty standard output and, when
        given, the whole error output (or the pattern it matches as a whole)."""
        rc = self.wait(timeout)
        self.test.assertEqual(rc, status, "exit status; error output:\n" + self.stderr())
        if traced:
            self.test.assertEqual(self.trace_ends(), [str(status)], "trace 'end' line")
        self.test.assertEqual(self.stdout(), "", "nothing on standard output")
        if stderr is not None:
            self.test.assertEqual(self.stderr(), stderr, "error output")
        if pattern is not None:
            self.test.assertRegex(self.stderr(), "^" + pattern + "$", "error output")


class HeadlessTest(PrivateDirsTest):
    """The runs without a display: no X server, DISPLAY unset."""

    root_prefix = "vorn-headless-"

    def setUp(self):
        super().setUp()
        self.runs = []

    def stop_processes(self):
        for r in self.runs:
            kill_group(r.proc)

    def keep_evidence(self):
        print("\nheadless evidence kept in %s" % self.root)

    def start(self, args=("-S",), **kw):
        env = dict(kw.pop("env", None) or {})
        env.setdefault("DISPLAY", None)
        return Run(self, args, env=env, **kw)

    # ---- fixtures ----------------------------------------------------------------

    def wait_for(self, path, r, what):
        wait_until(lambda: os.path.exists(path) or r.proc.poll() is not None, WAIT, what)
        self.assertTrue(os.path.exists(path), "ended before %s; error output:\n%s"
                        % (what, r.stderr()))

    # ---- success -----------------------------------------------------------------------

    def test_success_installs_files_with_their_times_records_directory_exits_0(self):
        files = {"readme.htm": ("<html>kit</html>", T2001),
                 "reports/sales.tpl": ("sales template", T2010),
                 "forms/order.tpl": ("order form", T2020)}
        self.make_kit(files, [("en", "Templates", "Vorn", "readme.htm")])
        r = self.start(["-S"])
        target = self.default_template_dir()
        # In a pipe: nothing but the closing line, with the template directory, the
        # counts and the log.
        r.finish(INSTALLED, timeout=60, pattern=re.escape(EN["success"] + " Template directory: " + target + "\n" + summary(3)[1:])
                 + log_line(self.home) + "\n")
        for name, (content, mtime) in files.items():
            path = os.path.join(target, name)
            with open(path) as f:
                self.assertEqual(f.read(), content, name)
            self.assertEqual(int(os.stat(path).st_mtime), mtime, name + " time")
        self.assertEqual(self.read_config(),
                         ("ConfigurationTemplatesLocation=%s\n" % target.rstrip("/")).encode())
        self.assert_tmp_clean()

    def test_success_in_another_language_and_with_usecwd(self):
        cwd = os.path.join(self.root, "cwd")
        os.makedirs(cwd)
        self.make_kit({"a.txt": "a"})
        os.rename(os.path.join(self.kitdir, "vornx8.efd"), os.path.join(cwd, "vornx8.efd"))
        r = self.start(["usecwd", "-S", "-Lde"], cwd=cwd)
        r.finish(INSTALLED, timeout=60, pattern=re.escape(
            SUCCESS_DE + " Vorlagenverzeichnis: " + self.default_template_dir() +
            "\nDateien installiert: 1, ersetzt: 0, unverändert gelassen: 0. Protokoll der "
            "Installation: " + self.home) + r"/\.local/state/vornsetup/logs/run-[-0-9]+\.log\n")
        self.assertTrue(os.path.isfile(os.path.join(self.default_template_dir(), "a.txt")))

    # ---- initial checks ----------------------------------------------------------------

    def test_missing_kit_exits_2_with_the_resource_text_in_the_chosen_language(self):
        kit = os.path.join(self.kitdir, "vornx8.efd")
        cases = [(["-S"], EN["no_source"] + "\n" + LOOKED_FOR_EN),
                 (["-S", "-Lde"], NO_SOURCE_DE + "\n" + LOOKED_FOR_DE),
                 (["-Lde", "-S"], NO_SOURCE_DE + "\n" + LOOKED_FOR_DE)]  # -S after -L counts
        for i, (args, text) in enumerate(cases):
            with self.subTest(args=args):
                r = self.start(args, name="run%d" % i)
                r.finish(KIT_UNUSABLE, text + kit + "\n")
        self.assertFalse(os.path.exists(self.default_template_dir()))
        self.assertFalse(os.path.exists(self.config_path()))
        self.assert_tmp_clean()

    def test_damaged_kit_exits_2(self):
        kit = os.path.join(self.kitdir, "vornx8.efd")
        for i, content in enumerate([b"\xff" * 64, b"this is not a kit\n" * 10]):
            with self.subTest(i=i):
                write_file(kit, content)
                r = self.start(["-S"], name="run%d" % i)
                r.finish(KIT_UNUSABLE, EN["damaged"] + "\n")
        self.assertFalse(os.path.exists(self.default_template_dir()))
        self.assert_tmp_clean()

    def test_cut_kit_exits_2_in_a_run_and_a_dry_run_whatever_would_be_copied(self):
        kit = self.make_kit({"a.txt": "a" * 400, "forms/b.tpl": "b" * 300})
        os.unlink(kit + ".sha256")  # an unchecked kit: the cut alone must be caught
        self.start(["-S"], name="first").finish(INSTALLED, timeout=60)
        target = self.default_template_dir()
        fresh = os.path.join(self.root, "fresh")
        with open(kit, "rb") as f:
            data = f.read()
        for cut in (len(data) // 2, len(data) - 4, len(data) - 1):
            write_file(kit, data[:cut])
            before = snapshot(self.home)
            for i, args in enumerate([["-S"], ["-S", "--dry-run"],
                                      ["-S", "--template-dir", fresh],
                                      ["--dry-run", "--template-dir", fresh]]):
                with self.subTest(cut=cut, args=args):
                    r = self.start(args, name="cut%d-%d" % (cut, i))
                    r.finish(KIT_UNUSABLE, EN["damaged"] + "\n")
            self.assertEqual(snapshot(self.home), before, "nothing changed")
            self.assertFalse(os.path.exists(fresh))
        self.assertTrue(os.path.isfile(os.path.join(target, "a.txt")))
        self.assert_tmp_clean()

    def test_kit_that_differs_from_its_digest_exits_2_naming_both(self):
        kit = self.make_kit({"a.txt": "a" * 400})
        digest = kit + ".sha256"
        with open(kit, "rb") as f:
            data = f.read()
        changed = bytearray(data)
        changed[len(data) // 2] ^= 0x40
        write_file(kit, bytes(changed))
        for i, args in enumerate([["-S"], ["--dry-run"], ["-S", "--require-digest"]]):
            with self.subTest(args=args):
                r = self.start(args, name="changed%d" % i)
                r.finish(KIT_UNUSABLE,
                         "The distribution kit file %s does not match its digest %s: it was "
                         "damaged or changed on the way (an interrupted download or copy, a bad "
                         "medium). Nothing has been installed. Get the kit and its digest "
                         "again.\n" % (kit, digest))
        self.assertFalse(os.path.exists(self.default_template_dir()))
        # The digest of another writer of the format: upper-case, CRLF.
        write_file(kit, data)
        with open(digest) as f:
            hexdigest = f.read()[:64]
        write_file(digest, hexdigest.upper() + " *vornx8.efd\r\n")
        r = self.start(["-S", "--require-digest"], name="checked")
        r.finish(INSTALLED, timeout=60)
        self.assertTrue(os.path.isfile(os.path.join(self.default_template_dir(), "a.txt")))
        self.assert_tmp_clean()

    def test_require_digest_refuses_a_kit_without_one(self):
        kit = self.make_kit({"a.txt": "a"})
        os.unlink(kit + ".sha256")
        r = self.start(["-S", "--require-digest", "-Lde"], name="required")
        r.finish(KIT_UNUSABLE,
                 "Neben der Installationsdatei %s liegt keine Prüfsumme %s.sha256, und mit "
                 "--require-digest wird keine ungeprüfte Installationsdatei installiert. Es wurde "
                 "nichts installiert.\n" % (kit, kit))
        self.assertFalse(os.path.exists(self.default_template_dir()))
        # Without the option the same kit installs as before.
        self.start(["-S"], name="unchecked").finish(INSTALLED, timeout=60)
        self.assert_tmp_clean()

    def test_fifo_as_kit_exits_2_at_once_and_leaves_nothing(self):
        # A named pipe without a writer once held the open for ever, SIGTERM
        # could not end it (signals wait during the checks), and an empty
        # temporary file stayed behind.
        os.mkfifo(os.path.join(self.kitdir, "vornx8.efd"))
        r = self.start(["-S"])
        r.finish(KIT_UNUSABLE, EN["damaged"] + "\n")
        self.assertFalse(os.path.exists(self.default_template_dir()))
        self.assert_tmp_clean()

    def test_fifo_as_launcher_file_is_left_alone_and_the_run_exits_7_saying_why(self):
        # Reading it never waits; it is no launcher file, so it is not replaced,
        # and the launcher cannot learn the directory: installed, not recorded.
        os.makedirs(os.path.dirname(self.config_path()))
        os.mkfifo(self.config_path())
        self.make_kit({"a.txt": "a"})
        r = self.start(["-S"])
        target = self.default_template_dir()
        r.finish(NOT_RECORDED, pattern=re.escape(
            EN["success"] + " Template directory: " + target + "\nThe launcher does not know the template directory: "
            + self.config_path() + " could not be written (") + r"[^)]+" + re.escape(
            "). Add the line ConfigurationTemplatesLocation=" + target.rstrip("/")
            + " to it by hand, or run the installation again once the cause is fixed: the next"
            " run records it." + summary(1)) + log_line(self.home) + "\n")
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.config_path()).st_mode), "not replaced")
        self.assertTrue(os.path.isfile(os.path.join(self.default_template_dir(), "a.txt")))
        self.assert_tmp_clean()

    def test_no_locale_installs_and_records_names_with_accents_and_characters_above_ffff(self):
        # Started without a locale (cron, ssh -T, a service), names are taken as
        # UTF-8: once every non-ASCII name failed to convert, and a character
        # above U+FFFF failed in every locale.
        tmpl = os.path.join(self.root, "Sch\u00e4tze \U0001F4C1")
        os.makedirs(tmpl)
        write_file(self.config_path(), "Editor=vi\nConfigurationTemplatesLocation=%s\n" % tmpl)
        files = {"V\u00f6rn/\U0001F600.txt": ("emoji", T2010), "\u00c4rger.tpl": ("umlaut", T2010),
                 "a\U00010000": ("not a", T2010), "a": ("a", T2010)}
        self.make_kit(files)
        no_locale = {"LANG": None, "LC_ALL": None}
        for which, tally in (("first", summary(4)), ("second", summary(0, kept=4))):
            with self.subTest(run=which):
                r = self.start(["-S"], name=which, env=no_locale)
                # The second run reads the directory back from the launcher file.
                r.finish(INSTALLED, pattern=re.escape(EN["success"] + " Template directory: " + tmpl + "\n" + tally[1:])
                         + log_line(self.home) + "\n")
                for name, (content, mtime) in files.items():
                    with open(os.path.join(tmpl, name)) as f:
                        self.assertEqual(f.read(), content, name)
                    self.assertEqual(int(os.stat(os.path.join(tmpl, name)).st_mtime), mtime)
                self.assertEqual(self.read_config(),
                                 ("Editor=vi\nConfigurationTemplatesLocation=%s\n" % tmpl).encode())
                self.assert_tmp_clean()

    def test_launcher_lines_we_do_not_own_come_back_byte_for_byte_in_every_locale(self):
        # Each line below once came back changed: an emoji and a Latin-1 byte
        # dropped under C.UTF-8, every non-ASCII byte without a locale.
        cases = {
            "invalid UTF-8": b"Bad=\xff\xfe\xc3(",
            "a character above U+FFFF": "InstalledLocation=/opt/V\u00f6rn \U0001F600/x".encode(),
            "a NUL byte": b"Nul=a\x00b",
            "a Latin-1 byte": b"LegacyPath=C:\\M\xfcller\\x",
            "a CRLF ending": b"Crlf=1\r",
            "a Cyrillic key": "\u041a\u043b\u044e\u0447=\u0437\u043d\u0430\u0447".encode(),
            "a blank line and a lone =": b"\n=",
        }
        locales = [("C.UTF-8", {"LANG": "C.UTF-8"}), ("no locale", {"LANG": None})]
        latin1 = os.path.join(self.root, "locales")
        os.makedirs(latin1)
        built = run(["localedef", "-c", "-i", "de_DE", "-f", "ISO-8859-1",
                     os.path.join(latin1, "de_latin1")], check=False)
        if os.path.exists(os.path.join(latin1, "de_latin1", "LC_CTYPE")):
            locales.append(("Latin-1", {"LANG": None, "LC_ALL": "de_latin1", "LOCPATH": latin1}))
        else:
            debug("no Latin-1 locale: %s" % built.stderr)
        self.make_kit({"a.txt": "a"})
        ours = ("ConfigurationTemplatesLocation=%s\n" % self.default_template_dir().rstrip("/")).encode()
        for i, (locale_name, env) in enumerate(locales):
            for j, (case, line) in enumerate(cases.items()):
                with self.subTest(locale=locale_name, case=case):
                    before = line + b"\nConfigurationTemplatesLocation=/gone\nTail=no line feed"
                    write_file(self.config_path(), before)
                    r = self.start(["-S"], name="run%d-%d" % (i, j), env=env)
                    r.finish(INSTALLED)
                    self.assertEqual(self.read_config(),
                                     line + b"\n" + ours + b"ConfigurationTemplatesLocation=/gone\n"
                                     b"Tail=no line feed")
                    self.assert_tmp_clean()
        self.assertEqual(len(locales), 3, "the Latin-1 locale could not be built")

    def write_bomb(self, head=b""):
        """`head` (an unpacked kit's tables), then 4200 copies of one
        self-contained deflate piece of 1 MiB of zeros and a final empty block:
        a kit of 4.3 MB that inflates to 4.4 GB."""
        piece = zlib.compressobj(9, zlib.DEFLATED, -15)
        piece = piece.compress(bytes(1 << 20)) + piece.flush(zlib.Z_FULL_FLUSH)
        with open(os.path.join(self.kitdir, "vornx8.efd"), "wb") as f:
            if head:
                c = zlib.compressobj(9, zlib.DEFLATED, -15)
                f.write(c.compress(head) + c.flush(zlib.Z_FULL_FLUSH))
            for _ in range(4200):
                f.write(piece)
            f.write(b"\x03\x00")

    def test_inflate_bomb_in_table_order_is_refused_without_writing_anything(self):
        # All zeros: an empty short-layout kit, whose data lies in order; it is
        # never unpacked, and the end of its stream lies past the largest kit.
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a tmpfs as TMPDIR")
        tmp = os.path.join(self.root, "tmp64")
        self.mount_tmpfs(tmp, 64 << 20)
        self.write_bomb()
        r = self.start(["-S"], env={"TMPDIR": tmp})
        r.finish(KIT_UNUSABLE, EN["damaged"] + "\n", timeout=120)
        self.assertEqual(os.listdir(tmp), [])
        self.assertFalse(os.path.exists(self.default_template_dir()))

    def test_inflate_bomb_stops_at_the_free_space_of_the_temporary_directory(self):
        # The same bomb behind a table whose data lies out of order ("b" before
        # "a"): that kit is unpacked into TMPDIR, and stops at its free space.
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a tmpfs as TMPDIR")
        tmp = os.path.join(self.root, "tmp64")
        self.mount_tmpfs(tmp, 64 << 20)
        self.write_bomb(kit_table([("a", 1 << 20, 10), ("b", 0, 10)]))
        r = self.start(["-S"], env={"TMPDIR": tmp})
        # Not damaged: too big for where it is unpacked, and the message says where.
        r.finish(NO_SPACE, EN["unpack_no_space"] + "\n" + tmp + "/\n", timeout=120)
        self.assertEqual(os.listdir(tmp), [], "the partial unpacked kit is removed")
        self.assertFalse(os.path.exists(self.default_template_dir()))

    def test_too_little_temporary_space_exits_3(self):
        # A kit whose data lies out of order is unpacked into TMPDIR: three
        # times the kit must be free there.
        small = self.small_tmpdir()
        write_out_of_order_kit(os.path.join(self.kitdir, "vornx8.efd"), os.urandom(600 * 1024))
        r = self.start(["-S"], env={"TMPDIR": small})
        r.finish(NO_SPACE, EN["no_space"] + "\n")
        self.assertEqual(os.listdir(small), [])
        self.assertFalse(os.path.exists(self.default_template_dir()))

    def test_kit_in_table_order_needs_no_temporary_space(self):
        # What vornkit pack writes is streamed into the template directory:
        # the same small TMPDIR is enough, and nothing lands there.
        small = self.small_tmpdir()
        noise = os.urandom(600 * 1024)
        self.make_kit({"noise.bin": (noise, T2010), "z.txt": ("z", T2010)})
        self.start(["-S"], env={"TMPDIR": small}).finish(INSTALLED, timeout=60)
        self.assertEqual(os.listdir(small), [])
        with open(os.path.join(self.default_template_dir(), "noise.bin"), "rb") as f:
            self.assertEqual(f.read(), noise)

    def test_without_silent_mode_exits_5_saying_a_display_or_S_is_needed(self):
        # No kit at all: the display decides before the kit is looked for.
        # A display that cannot be opened counts as none.
        cases = [([], {}, "en"), (["-Lde"], {}, "de"), ([], {"DISPLAY": ":31999"}, "en"),
                 (["-Lka"], {"LC_ALL": "C"}, "ka")]  # in Georgian, in UTF-8 under C
        for i, (args, env, lang) in enumerate(cases):
            with self.subTest(args=args, env=env):
                r = self.start(args, env=env, name="run%d" % i)
                r.finish(NO_DISPLAY, NEEDS_DISPLAY[lang] + "\n")
        self.assertEqual(os.listdir(self.home), [])

    # ---- failure and undo -------------------------------------------------------------

    def test_failure_in_the_middle_exits_1_and_restores_the_old_files(self):
        # Kit order: a.txt, d/new.txt, e/x.txt, z.txt; a plain file "e" stands where the
        # directory e must go, so the third file fails after two were installed.
        tmpl = self.prepare_template_dir({
            "a.txt": ("old a", T2001),
            "e": ("obstacle", T2001),
            "keep.txt": ("untouched", T2020),
        })
        self.make_kit({"a.txt": ("new a", T2010), "d/new.txt": ("new d", T2010),
                       "e/x.txt": ("x", T2010), "z.txt": ("z", T2010)})
        before_tree = snapshot(tmpl)
        before_cfg = self.read_config()
        r = self.start(["-S"])
        # The box's text, then where the target fails and why, then the page's text.
        r.finish(FAILED, timeout=60, pattern=re.escape(
            EN["install_error"] + "\n" + os.path.join(tmpl, "e") + ": Not a directory\n" +
            EN["error_finish"] + " " + EN["try_terminal"]) + log_line(self.home) + "\n")
        # The process ends only after the worker's undo.
        self.assertEqual(snapshot(tmpl), before_tree, "template directory restored")
        self.assertEqual(self.read_config(), before_cfg, "launcher configuration untouched")
        self.assert_tmp_clean()

    def test_root_refuses_a_link_another_user_planted_below_the_template_directory(self):
        # Root's template directory holds a folder of another user, who links a folder
        # of it to root's files elsewhere: nothing is written there, the message names
        # the link and its owner, and the run (which had begun) is undone.
        if os.geteuid() != 0:
            self.skipTest("needs root to give the folder and the link to another user")
        tmpl = self.prepare_template_dir({"keep.txt": ("untouched", T2020)})
        victim = os.path.join(self.root, "victim")
        os.mkdir(victim)
        write_file(os.path.join(victim, "passwd"), "root's own\n")
        os.mkdir(os.path.join(tmpl, "sub"))
        os.symlink(victim, os.path.join(tmpl, "sub", "deeper"))
        os.lchown(os.path.join(tmpl, "sub", "deeper"), 65534, 65534)
        os.chown(os.path.join(tmpl, "sub"), 65534, 65534)
        self.make_kit({"a.txt": ("new a", T2010), "sub/deeper/x.txt": ("x", T2010),
                       "sub/deeper/passwd": ("the kit's", T2010)})
        before_tree = snapshot(tmpl)
        before_victim = snapshot(victim)
        r = self.start(["-S"])
        r.finish(FAILED, timeout=60)
        link = os.path.join(tmpl, "sub", "deeper")
        self.assertIn("The link %s belongs to the user nobody." % link, r.stderr())
        self.assertEqual(snapshot(victim), before_victim, "nothing written through the link")
        self.assertEqual(snapshot(tmpl), before_tree, "template directory as before")
        self.assert_tmp_clean()

    # ---- signals ------------------------------------------------------------------------

    def test_sigint_during_a_large_kit_cancels_undoes_and_exits_4_second_signal_waits(self):
        tmpl = self.prepare_template_dir({
            "a-old.txt": ("old a", T2001),      # first in the kit, replaced at once
            "keep.txt": ("untouched", T2020),
        })
        self.gated_kit()
        # The seams hold the undo at its first removal; their log says it runs.
        undo_log = os.path.join(self.root, "undo.log")
        undo_release = os.path.join(self.root, "undo-release")
        self.use_seams(UNDO_LOG=undo_log, UNDO_RELEASE=undo_release)
        before_tree = snapshot(tmpl)
        before_cfg = self.read_config()

        r = self.start(["-S"])
        self.wait_for(self.gate_waiting, r, "the worker to reach the gate")
        os.kill(r.proc.pid, signal.SIGINT)
        # Taken up, the signal is a cancel requested while the worker is held.
        self.assertTrue(wait_signal_taken_up(r.proc, signal.SIGINT),
                        "the process waits for the engine, not ended by the signal")
        self.open_gate()
        # A second signal while the undo runs must not cut it short.
        wait_until(lambda: undo_started(undo_log) or r.proc.poll() is not None, WAIT,
                   "the undo held at its first removal")
        self.assertTrue(undo_started(undo_log), "ended before the undo")
        os.kill(r.proc.pid, signal.SIGTERM)
        self.assertTrue(wait_signal_taken_up(r.proc, signal.SIGTERM),
                        "the second signal ended the process during the undo")
        write_file(undo_release, "")
        r.finish(CANCELLED, timeout=120,
                 pattern=re.escape(EN["cancel_finish"]) + log_line(self.home) + "\n")
        self.assertEqual(snapshot(tmpl), before_tree, "template directory as before")
        self.assertEqual(self.read_config(), before_cfg, "launcher configuration untouched")
        self.assertFalse(os.path.exists(os.path.join(tmpl, "set00")), "stopped at the gate")
        self.assert_tmp_clean()

    def test_signal_during_the_initial_checks_exits_4_before_anything_is_touched(self):
        # The initial checks read the all-users launcher file; a test double
        # preloaded into the wizard holds that open until the test releases it.
        if not (HOLD_OPEN_LIB and os.path.exists(HOLD_OPEN_LIB)):
            self.skipTest("the hold_open test double is not built")
        tmpl = self.prepare_template_dir({"keep.txt": ("untouched", T2020)})
        self.make_kit({"a.txt": "a", "d/b.txt": "b"})
        all_users = os.path.join(self.home, ".vornx8", ".Vorn", "vornstart", "vornstart.cfg")
        os.makedirs(os.path.dirname(all_users))
        write_file(all_users, "Launcher=setting\n")
        waiting = os.path.join(self.root, "open-waiting")
        release = os.path.join(self.root, "open-release")
        self.log_files_reached()
        before_tree = snapshot(tmpl)
        before_cfg = self.read_config()
        # The wizard names the file with the doubled "/" of its location.
        opened = self.home + "/.vornx8//.Vorn/vornstart/vornstart.cfg"
        hold = {"LD_PRELOAD": HOLD_OPEN_LIB, "VORN_HOLD_OPEN": opened,
                "VORN_HOLD_WAITING": waiting, "VORN_HOLD_RELEASE": release}

        # The last case ignores the signal from the start: it is not a cancel then.
        cases = [(signal.SIGTERM, (), CANCELLED), (signal.SIGHUP, (), CANCELLED),
                 (signal.SIGINT, (), CANCELLED),
                 (signal.SIGINT, (signal.SIGINT,), INSTALLED)]
        for i, (sig, ignore, status) in enumerate(cases):
            with self.subTest(signal=sig, ignored=bool(ignore)):
                for f in (waiting, release):
                    if os.path.exists(f):
                        os.remove(f)
                r = self.start(["-S"], name="run%d" % i, ignore=ignore, env=hold)
                self.wait_for(waiting, r, "the initial checks opening the all-users launcher file")
                try:
                    os.kill(r.proc.pid, sig)
                    # Held while the checks run: pending, and the process alive.
                    wait_until(lambda: signal_pending(r.proc.pid, sig) or
                               r.proc.poll() is not None, WAIT, "the signal pending")
                    self.assertIsNone(r.proc.poll(), "the checks end before the signal is taken up")
                    self.assertTrue(signal_pending(r.proc.pid, sig), "the signal is held")
                finally:
                    write_file(release, "")
                if status == CANCELLED:
                    r.finish(CANCELLED,
                             pattern=re.escape(EN["cancel_finish"]) + log_line(self.home) + "\n")
                    self.assertFalse(os.path.exists(self.files_log),
                                     "the installation never started")
                    self.assertEqual(snapshot(tmpl), before_tree)
                    self.assertEqual(self.read_config(), before_cfg)
                else:
                    r.finish(INSTALLED, pattern=re.escape(EN["success"] + " Template directory: " + tmpl + "\n" + summary(2)[1:])
                             + log_line(self.home) + "\n")
                    self.assertTrue(os.path.isfile(os.path.join(tmpl, "d", "b.txt")))
                with open(all_users) as f:
                    self.assertEqual(f.read(), "Launcher=setting\n")
                self.assert_tmp_clean()

    def test_the_shipped_wizard_has_no_hold_point_an_environment_turns_on(self):
        self.gated_kit()
        shutil.copy2(VORNSETUP, self.exe)  # the shipped build over the seams build
        files_log = os.path.join(self.root, "files.log")
        r = self.start(["-S"], env={"VORNSEAM_FILE_LOG": files_log})
        r.finish(INSTALLED, timeout=120, traced=False)
        self.assertFalse(os.path.exists(self.gate_waiting), "never held")
        self.assertFalse(os.path.exists(files_log), "nothing logged")
        self.assertFalse(os.path.exists(r.trace_path), "no trace, although VORNSETUP_TRACE is set")
        self.assertTrue(os.path.isfile(os.path.join(self.default_template_dir(), GATE_DIR,
                                                    "x.tpl")))

    def test_error_output_whose_reader_has_gone_does_not_cut_the_undo_short(self):
        # The first line the failure writes meets a pipe without a reader while the
        # worker undoes; the process must neither die of it nor end before the undo.
        tmpl = self.prepare_template_dir({"a.txt": ("old a", T2001), "e": ("obstacle", T2001)})
        self.make_kit({"a.txt": ("new a", T2010), "d/new.txt": ("new d", T2010),
                       "e/x.txt": ("x", T2010)})
        before_tree = snapshot(tmpl)
        rfd, wfd = os.pipe()
        os.close(rfd)
        try:
            r = self.start(["-S"], stderr_fd=wfd)
        finally:
            os.close(wfd)
        r.finish(FAILED, timeout=60)
        self.assertEqual(snapshot(tmpl), before_tree, "template directory restored")
        self.assert_tmp_clean()

    # ---- progress ------------------------------------------------------------------------

    def test_progress_is_one_line_rewritten_in_place_on_a_terminal(self):
        self.gated_kit()
        columns = 60
        r = self.start(["-S"], terminal_columns=columns)
        self.wait_for(self.gate_waiting, r, "the worker to reach the gate")
        r.wait_output(GATE_LINE, "the line at the gate")
        self.open_gate()
        r.finish(INSTALLED, timeout=120)
        out = r.stderr()
        target = self.default_template_dir()
        # The terminal turns \n into \r\n; the closing line is broken between words
        # at the terminal's width.
        closing = out.rindex("\r" + EN["success"])
        lines = out[closing + 1:].split("\r\n")
        # A line wider than that holds one word (a long path) alone.
        self.assertTrue(all(len(l) < columns or " " not in l for l in lines), lines)
        self.assertRegex(" ".join(lines).rstrip(),
                         "^" + re.escape(EN["success"] + " Template directory: " + target +
                                         summary(400)) + log_line(self.home) + "$")
        progress = out[: closing + 1]
        self.assertNotIn("\n", progress, "progress never takes a line of its own")
        shown = [s for s in progress.split("\r") if s.strip()]
        self.assertTrue(shown, "some progress was shown")
        for s in shown:
            self.assertLessEqual(len(s), columns - 1, "never wider than the terminal: %r" % s)
            self.assertRegex(s, r"^[ \d]{3}% \S", "percentage and message: %r" % s)
        # The line shown while the worker waits at the gate; the count stays, the
        # start of the long path gave way to its end, where the file name is.
        gate = [s.rstrip() for s in shown
                if re.match(r"%3d%% File \d+ of 400: \.\.\." % GATE_PROGRESS, s)
                and s.rstrip().endswith(GATE_DIR + "/x.tpl")]
        self.assertTrue(gate, "the line at the gate: %r" % shown)
        # The last rewrite blanks the line before the closing line.
        self.assertEqual(progress.split("\r")[-1].strip(), "")
        self.assertTrue(os.path.isfile(os.path.join(target, GATE_DIR, "x.tpl")))

    def test_failure_on_a_terminal_gives_the_error_lines_after_the_progress(self):
        tmpl = self.prepare_template_dir({"e": ("obstacle", T2001)})
        self.make_kit({"a.txt": ("new a", T2010), "e/x.txt": ("x", T2010)})
        r = self.start(["-S"], terminal_columns=100)
        r.finish(FAILED, timeout=60)
        out = r.stderr()
        # Each message on lines of its own, broken between words at the width.
        tail = out[out.rindex("\r" + EN["install_error"]) + 1:]
        lines = tail.split("\r\n")
        self.assertEqual(lines[:2], [EN["install_error"], os.path.join(tmpl, "e") + ": Not a directory"])
        self.assertTrue(all(len(l) <= 100 or " " not in l for l in lines), lines)
        self.assertRegex(" ".join(lines[2:]).rstrip(),
                         "^" + re.escape(EN["error_finish"] + " " + EN["try_terminal"]) +
                         log_line(self.home) + "$")
        self.assertEqual(sorted(os.listdir(tmpl)), ["e"])


class WithDisplayTest(WizardTest):
    """Where a display exists the same command lines show the window, exit status 0."""

    def test_silent_command_line_still_shows_the_window(self):
        self.make_kit({"a.txt": ("a", T2010)})
        w = self.start(["-S"])
        w.wait_page("Welcome")
        w.wait_page("SuccessFinal", EN["success"], timeout=60)
        w.assert_ended_cleanly(timeout=60)
        with open(w.stderr_path, encoding="utf-8", errors="replace") as f:
            self.assertNotIn(EN["success"], f.read(), "no closing line with a window")
        self.assertTrue(os.path.isfile(os.path.join(self.default_template_dir(), "a.txt")))

    def test_without_silent_mode_the_wizard_shows_and_ends_with_0(self):
        self.make_kit({"a.txt": ("a", T2010)})
        w = self.start([])
        w.wait_page("Welcome")
        win = w.main_window()
        self.assertEqual(w.window_name(win), EN["title"])
        run(["wmctrl", "-i", "-c", hex(win)], env=self.x.env)
        w.assert_ended_cleanly()
        with open(w.stderr_path, encoding="utf-8", errors="replace") as f:
            self.assertNotIn("-S", f.read())

    def test_missing_kit_with_a_display_is_a_box_and_with_S_the_unattended_status(self):
        for args, status in (([], 0), (["-S"], KIT_UNUSABLE)):
            with self.subTest(args=args):
                w = self.start(args, name="wizard%d" % len(self.procs))
                box = w.message_box(EN["no_source"])
                w.answer(box, "ok")
                w.assert_ended_cleanly(status=status)


if __name__ == "__main__":
    unittest.main()
