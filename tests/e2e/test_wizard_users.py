# The wizard as a user meets it: a cancel that cancels (also while the question
# stays open, also by a signal), texts that fit and show in the chosen language
# whatever the locale, the toolkit's own words in that language, paths and
# errors that make sense, the keyboard, the command line's --help and
# --version, and the count of files while they are copied.
import os
import re
import signal
import subprocess
import time

from harness import (WINDOW, both_windows, BROWSE, CANCEL, EN, GATE_DIR, GATE_INDEX, MB_ERROR_OK, MB_PLAIN_OK, MB_QUESTION_YESNO, NEXT,
                     RESULT_YES, T2001, T2010, T2020, TITLES, WAIT, WizardTest, PrivateDirsTest,
                     executable, log_line, run, snapshot, wait_until, wizard_env,
                     write_file)

CANCELLED = 4

# The labels each language's buttons carry.
NEXT_LABELS = {
    "ru": "Далее >", "uk": "Далі >", "en": "Next >", "lv": "Tālāk >", "lt": "Toliau >",
    "bg": "Напред >", "de": "Weiter >", "ro": "Înainte >", "ka": "შემდეგი >",
    "kk": "Әрі қарай >", "vi": "Tiếp theo >", "tr": "İleri >",
}

WINDOW_RIGHT = 500
ENTRY_Y = 275  # the directory entry's top


class WizardUsersTest(WizardTest):

    def files_of(self, tree):
        return sorted(k for k, v in tree.items() if v[0] == "file")

    # ---- a cancel that cancels ----------------------------------------------------

    def test_cancel_question_held_open_keeps_the_worker_waiting_then_yes_undoes_the_run(self):
        # The worker is held at the gate while Cancel is clicked, so the question
        # opens while files remain; released, it must go no further than the
        # question's pause, however long the question stays open.
        tmpl = self.prepare_template_dir({"a-old.txt": ("old a", T2001),
                                          "keep.txt": ("untouched", T2020)})
        self.gated_kit()
        self.log_files_reached()
        pause_log = os.path.join(self.root, "pause.log")
        self.use_seams(PAUSE_LOG=pause_log)
        before = snapshot(tmpl)
        w = self.start()
        w.start_installing(entry=tmpl)
        wait_until(lambda: os.path.exists(self.gate_waiting), WAIT, "the worker at the gate")
        w.click(CANCEL)
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        self.assertFalse(os.path.exists(pause_log), "held at the gate, not yet at the pause")
        self.open_gate()
        wait_until(lambda: os.path.exists(pause_log), WAIT,
                   "the worker waiting on the question's pause")
        reached = self.read_lines(self.files_log)
        gate_file = os.path.join(tmpl, GATE_DIR, "x.tpl")
        self.assertEqual(reached[-1], gate_file,
                         "the worker waits before the file after the gate while the question is open")
        self.assertEqual(len(reached), GATE_INDEX + 1)
        self.assertEqual(w.answer(box, "yes"), RESULT_YES)
        w.wait_page("CancelFinal", EN["cancel_finish"], timeout=120)
        self.assertNotIn("SuccessFinal", w.pages())
        self.assertEqual(self.read_lines(self.files_log), reached, "no file started after the Yes")
        self.assertEqual(self.read_lines(pause_log), ["waiting"], "one wait, for the one question")
        w.click(NEXT)
        w.assert_ended_cleanly(timeout=120)
        self.assertEqual(snapshot(tmpl), before, "the directory as it was")
        self.assert_tmp_clean()

    def read_lines(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()

    def test_sigterm_with_a_display_cancels_undoes_and_exits_4(self):
        tmpl = self.prepare_template_dir({"a-old.txt": ("old a", T2001),
                                          "keep.txt": ("untouched", T2020)})
        self.gated_kit()
        before_tree = snapshot(tmpl)
        before_cfg = self.read_config()
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                if os.path.exists(self.gate_waiting):
                    os.remove(self.gate_waiting)
                if os.path.exists(self.gate_release):
                    os.remove(self.gate_release)
                w = self.start(name="wizard-%d" % sig)
                w.start_installing(entry=tmpl)
                wait_until(lambda: os.path.exists(self.gate_waiting), WAIT, "the gate")
                os.kill(w.proc.pid, sig)
                w.assert_signal_taken_up(sig)  # the undo needs the worker, which is held
                self.open_gate()
                w.wait_page("CancelFinal", EN["cancel_finish"], timeout=120)
                w.assert_ended_cleanly(timeout=120, status=CANCELLED)
                self.assertEqual(snapshot(tmpl), before_tree, "nothing of the run stayed")
                self.assertEqual(self.read_config(), before_cfg)
                self.assert_tmp_clean()

    # ---- texts in the chosen language, whatever the locale --------------------------

    def test_texts_show_under_a_locale_that_is_not_utf8_or_not_installed(self):
        self.make_kit({"a.txt": "a"})
        cases = [(["-Lru"], {"LC_ALL": "C", "LANG": None}, "ru"),
                 ([], {"LANG": "de_DE.UTF-8", "LC_ALL": None}, "de"),
                 (["-Lka"], {"LC_ALL": "POSIX"}, "ka")]
        for args, env, code in cases:
            with self.subTest(args=args, env=env):
                w = self.start(args, env=env, name="wizard-%s" % code)
                win = w.main_window()
                self.assertEqual(w.window_name(win), TITLES[code])
                w.wait_page("Welcome")
                self.assertEqual(w.buttons()["next_label"], NEXT_LABELS[code])
                w.proc.terminate()
                w.wait_exit()

    @both_windows
    def test_the_toolkit_answers_in_the_interface_language(self):
        # GTK's own Yes of the cancel question is "_Ja" in German: Alt+J answers it.
        self.make_kit({"a.txt": "a"})
        w = self.start(["-Lde"])
        w.wait_page("Welcome")
        w.click(CANCEL)
        box = w.message_box(flags=MB_QUESTION_YESNO)
        w.key(box, "alt+j")
        self.assertEqual(int(w.trace.wait("msgbox-result")), RESULT_YES)
        w.assert_ended_cleanly()

    @both_windows
    def test_labels_fit_their_boxes_in_every_language_on_every_page(self):
        self.check_labels_fit(None, 10)

    @both_windows
    def test_labels_fit_at_a_larger_user_font_in_every_language(self):
        self.check_labels_fit("Sans 13", 13)

    @both_windows
    def test_labels_fit_at_twice_the_resolution_in_every_language(self):
        # 192 dots per inch: every text twice as many pixels as at the default.
        self.check_labels_fit(None, 10, 'gtk-xft-dpi = %d' % (192 * 1024))

    def check_labels_fit(self, font, points, setting=None):
        """Every page of every language at the user's font `font` (None: the toolkit's
        default of `points` points), with the toolkit `setting` (a gtkrc line) when
        given: see assert_fits."""
        env = {}
        if font or setting:
            rc = os.path.join(self.root, "gtkrc")
            with open(rc, "w") as f:
                f.write(('gtk-font-name = "%s"\n' % font if font else "") + (setting or "") + "\n")
            # GTK 4 reads the same settings from its settings.ini.
            config = os.path.join(self.root, "config")
            os.makedirs(os.path.join(config, "gtk-4.0"))
            with open(os.path.join(config, "gtk-4.0", "settings.ini"), "w") as f:
                f.write("[Settings]\n" + ("gtk-font-name = %s\n" % font if font else "") +
                        (setting.replace('"', "") + "\n" if setting else ""))
            env = {"GTK2_RC_FILES": rc, "XDG_CONFIG_HOME": config}
        tmpl = self.prepare_template_dir({"keep.txt": ("untouched", T2020)})
        blocked = os.path.join(self.root, "blocked")
        write_file(blocked, "a file where a directory should be")
        self.gated_kit()
        # E2E_LANGUAGES="de bg" runs only those (to look at one language).
        for code in os.environ.get("E2E_LANGUAGES", "").split() or sorted(TITLES):
            with self.subTest(language=code):
                for f in (self.gate_waiting, self.gate_release):
                    if os.path.exists(f):
                        os.remove(f)
                # Welcome, directory, progress (held at the gate), success. By keys:
                # at a larger font the buttons are not where they are at the default.
                w = self.start(["-L" + code], name="fit-%s" % code, env=env)
                self.install_by_keys(w, entry=tmpl)
                wait_until(lambda: os.path.exists(self.gate_waiting), WAIT, "the gate")
                w.trace.wait("drawn", lambda s: s == "Progress", what="the progress page drawn")
                self.open_gate()
                w.trace.wait("drawn", lambda s: s == "SuccessFinal", timeout=120,
                             what="the success page drawn")
                w.key(w.main_window(), "Return")  # Finish
                w.assert_ended_cleanly(timeout=60)
                self.assert_fits(w, code, ["Welcome", "SelectPath", "Progress", "SuccessFinal"],
                                 points, font is None and setting is None)
                # The error page: a directory under a file.
                w = self.start(["-L" + code], name="fit-error-%s" % code, env=env)
                self.install_by_keys(w, path=os.path.join(blocked, "t"))
                w.answer(w.message_box(flags=MB_ERROR_OK), "ok")
                w.trace.wait("drawn", lambda s: s == "ErrorFinal", what="the error page drawn")
                w.key(w.main_window(), "Return")
                w.assert_ended_cleanly(timeout=60)
                self.assert_fits(w, code, ["ErrorFinal"], points, font is None and setting is None)

    def install_by_keys(self, w, entry=None, path=None):
        """Welcome -> Enter -> the directory page (its entry checked, `path` typed) -> Enter
        in the entry; returns once the progress page is up."""
        win = w.main_window()
        w.trace.wait("drawn", lambda s: s == "Welcome", what="the welcome page drawn")
        w.key(win, "Return")  # the focus starts on Next
        w.trace.wait("drawn", lambda s: s == "SelectPath", what="the directory page drawn")
        shown = w.trace.all("entry")[-1]
        if entry is not None:
            self.assertEqual(shown, entry)
        if path is not None:
            w.key(win, "ctrl+a", "BackSpace")  # the focus is in the entry
            self.x.xdo("type", "--delay", "8", "--clearmodifiers", path, timeout=60)
        w.key(win, "Return")
        w.wait_page("Progress")

    def assert_fits(self, w, code, pages, points, default_font):
        """Every text of every page drawn fits inside its box and inside the window, runs
        no lower than the control below it, is no smaller than the user's font, and the
        buttons of a row share one size: the window grows instead (at the default font
        the English one keeps its 500 x 360). On the progress page the text ends above
        the bar and the percentage is centred on it. The entry stands where the trace
        says (the GTK 4 window's)."""
        gtk4 = WINDOW == "gtk4"
        floor = points
        entry_y = ENTRY_Y
        bar = None
        picture = None
        page = None
        seen = set()
        fits = {}
        for kind, rest in w.trace.events():
            if kind == "page":
                page = rest.split(" ", 1)[0]
                fits = {}
            if kind == "fit":
                name, x, width, height, boxw, boxh, y, size = rest.split()
                fits[name] = tuple(map(int, (x, width, height, boxw, boxh, y))) + (float(size),)
            if kind == "window":
                win_w, win_h, separator = map(int, rest.split())
            if kind == "control" and rest.startswith("entry "):
                entry_y = int(rest.split()[2])
            if kind == "control" and rest.startswith("bar "):
                bar = tuple(map(int, rest.split()[1:]))
            if kind == "control" and rest.startswith("picture "):
                picture = tuple(map(int, rest.split()[1:]))
            if kind != "drawn":
                continue
            seen.add(rest)
            if default_font and not gtk4 and code == "en":
                self.assertEqual((win_w, win_h), (WINDOW_RIGHT, 360), "%s: %s window" % (code, page))
            self.assertGreaterEqual(win_w, WINDOW_RIGHT, "%s: %s window" % (code, page))
            self.assertGreaterEqual(win_h, 360, "%s: %s window" % (code, page))
            if gtk4 and page != "Progress":
                # The side picture covers its column from the top down to the separator.
                self.assertIsNotNone(picture, "%s: the picture's place on %s traced" % (code, page))
                self.assertLessEqual(picture[1], 0, "%s: the picture on %s starts below the top"
                                     % (code, page))
                self.assertGreaterEqual(picture[1] + picture[3], separator - 6,
                                        "%s: the picture on %s ends above the separator"
                                        % (code, page))
            picture = None
            if page == "Progress":
                self.assertIsNotNone(bar, "%s: the bar's place traced" % code)
                bar_x, bar_y, bar_w, bar_h = bar
                x, width, height, boxw, boxh, y, size = fits["progress"]
                self.assertLessEqual(y + height, bar_y, "%s: the bar covers the text above it"
                                     % code)
                x, width, height, boxw, boxh, y, size = fits["percent"]
                self.assertLessEqual(abs((y + boxh / 2) - (bar_y + bar_h / 2)), 2,
                                     "%s: the percentage is not centred on the bar" % code)
            for name, (x, width, height, boxw, boxh, y, size) in fits.items():
                where = "%s: %s on %s" % (code, name, page)
                self.assertLessEqual(width, boxw, where + " is wider than its box")
                self.assertLessEqual(x + width, win_w, where + " runs past the window")
                self.assertGreaterEqual(size, floor, where + " is smaller than the user's font allows")
            sizes = {fits[b][6] for b in ("back", "next", "cancel") if b in fits}
            self.assertLessEqual(len(sizes), 1, "%s: the buttons of %s in sizes %s" % (code, page, sizes))
            # A line is never cut at its top or bottom (the toolkit centres it in its
            # box and draws past it); a main text of many lines must end above what
            # stands below it.
            if "caption" in fits:
                x, width, height, boxw, boxh, y, size = fits["caption"]
                self.assertLessEqual(y + max(height, boxh), entry_y,
                                     "%s: the caption runs under the entry" % code)
            if "main" in fits:
                below = {"SelectPath": "caption", "SuccessFinal": "check"}.get(page)
                x, width, height, boxw, boxh, y, size = fits["main"]
                bottom = fits[below][5] if below else separator
                self.assertLessEqual(y + height, bottom, "%s: main on %s runs into what is below"
                                     % (code, page))
        for p in pages:
            self.assertIn(p, seen, "%s: page %s drawn" % (code, p))

    # ---- paths and errors that make sense --------------------------------------------

    def test_typed_paths_are_made_absolute_and_blanks_are_no_path(self):
        self.make_kit({"a.txt": ("a", T2010)})
        cwd = os.path.join(self.root, "cwd")
        os.makedirs(cwd)
        cases = [("~/templates", os.path.join(self.home, "templates")),
                 ("rel/templates", os.path.join(cwd, "rel", "templates"))]
        for typed, target in cases:
            with self.subTest(typed=typed):
                w = self.start(cwd=cwd, name="wizard-%d" % len(self.procs))
                w.start_installing(path=typed)
                w.wait_page("SuccessFinal", EN["success"], timeout=60)
                details = w.page_details()
                self.assertIn("Template directory: " + target, details)
                w.click(NEXT)
                w.assert_ended_cleanly()
                self.assertTrue(os.path.isfile(os.path.join(target, "a.txt")))
                self.assertEqual(self.read_config().decode().splitlines()[0],
                                 "ConfigurationTemplatesLocation=" + target)
        self.assertFalse(os.path.exists(os.path.join(cwd, "~")), "no directory named ~")
        # Blanks: no directory at all.
        w = self.start(cwd=cwd, name="wizard-blanks")
        w.wait_page("Welcome")
        w.click(NEXT)
        w.wait_page("SelectPath")
        w.type_path("   ")
        w.click(NEXT)
        w.answer(w.message_box(EN["empty_target"], MB_PLAIN_OK), "ok")
        self.assertNotIn("Progress", w.pages())
        self.assertEqual(sorted(os.listdir(cwd)), ["rel"])

    def test_folder_chooser_opens_on_the_nearest_existing_folder_of_the_entry(self):
        self.make_kit({"a.txt": ("a", T2010)})
        pick = os.path.join(self.root, "pick")
        os.makedirs(os.path.join(pick, "here"))
        # The chooser's location field shown: a relative name typed there is a
        # folder in the one it opened on.
        write_file(os.path.join(self.home, ".config", "gtk-2.0", "gtkfilechooser.ini"),
                   "[Filechooser Settings]\nLocationMode=filename-entry\nStartupMode=recent\n")
        w = self.start()
        w.wait_page("Welcome")
        w.click(NEXT)
        w.wait_page("SelectPath")
        w.type_path(os.path.join(pick, "not", "made", "yet"))
        main = w.main_window()
        dlg = w.open_chooser()[0]
        w.type_in_chooser("here")
        w.key(dlg, "Return")
        wait_until(lambda: w.visible_windows() == [main], WAIT, "the chooser to close")
        w.click(NEXT)
        w.wait_page("SuccessFinal", timeout=60)
        self.assertTrue(os.path.isfile(os.path.join(pick, "here", "a.txt")))

    def test_an_installation_error_names_the_place_and_the_reason_in_the_language(self):
        self.make_kit({"a.txt": ("a", T2010)})
        blocked = os.path.join(self.root, "blocked")
        write_file(blocked, "a file where a directory should be")
        reasons = {"en": "Not a directory", "de": "Ist kein Verzeichnis"}
        have_de = os.path.exists("/usr/share/locale/de/LC_MESSAGES/libc.mo")
        for code, reason in sorted(reasons.items()):
            if code == "de" and not have_de:
                continue
            with self.subTest(language=code):
                w = self.start(["-L" + code], name="wizard-%s" % code)
                w.start_installing(path=os.path.join(blocked, "t"))
                w.answer(w.message_box(flags=MB_ERROR_OK), "ok")
                self.assertEqual(w.box_details(), blocked + ": " + reason)
                w.wait_page("ErrorFinal")
                # Where the log is, in the same language.
                self.assertRegex(w.page_details(),
                                 ": " + log_line(self.home).split(": ", 1)[1] + "$")
                w.click(NEXT)
                w.assert_ended_cleanly()

    # ---- feedback, keyboard and the command line -------------------------------------

    def test_progress_page_counts_the_files_and_the_log_records_the_run(self):
        tmpl = self.prepare_template_dir({"a-old.txt": ("old a", T2001)})
        self.gated_kit()
        w = self.start()
        w.start_installing(entry=tmpl)
        wait_until(lambda: os.path.exists(self.gate_waiting), WAIT, "the gate")
        shown = w.trace.wait("file", lambda s: GATE_DIR in s, what="the file at the gate")
        self.assertRegex(shown, r"^File \d+ of 400: " + re.escape(tmpl) + ".*" + GATE_DIR + "/x.tpl$")
        self.open_gate()
        w.wait_page("SuccessFinal", timeout=120)
        details = w.page_details()
        m = re.search(r"Log of this installation: (\S+)$", details)
        self.assertTrue(m, details)
        w.click(NEXT)
        w.assert_ended_cleanly(timeout=60)
        with open(m.group(1), encoding="utf-8") as f:
            log = f.read().splitlines()
        self.assertIn("replaced: " + os.path.join(tmpl, "a-old.txt"), log)
        self.assertIn("installed: " + os.path.join(tmpl, GATE_DIR, "x.tpl"), log)
        self.assertEqual(log[-1], "outcome: installed")

    @both_windows
    def test_a_double_click_on_next_shows_the_directory_page_and_goes_no_further(self):
        self.make_kit({"a.txt": "a"})
        w = self.start()
        w.wait_page("Welcome")
        win = w.main_window()
        wait_until(w.page_drawn, WAIT, "the welcome page drawn")
        x, y = w.where(NEXT)
        self.x.xdo("mousemove", "--window", win, x, y, "click", "--repeat", "2", "--delay", "40", "1")
        w._last_click = time.monotonic()
        w.wait_page("SelectPath")
        # The cancel question, asked by a click after the double click, is up only once
        # whatever its second click led to has been traced.
        w.click(CANCEL)
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        self.assertEqual(w.pages(), ["Welcome", "SelectPath"], "no installation started")
        w.assert_stayed(w.page_at)
        self.assertFalse(os.path.exists(self.default_template_dir()))
        self.assertEqual(w.answer(box, "yes"), RESULT_YES)
        w.assert_ended_cleanly()
        self.assertFalse(os.path.exists(self.default_template_dir()))

    @both_windows
    def test_keyboard_enter_goes_on_from_the_welcome_page_and_from_the_entry(self):
        self.make_kit({"a.txt": ("a", T2010)})
        w = self.start()
        w.wait_page("Welcome")
        win = w.main_window()
        wait_until(w.page_drawn, WAIT, "the welcome page drawn")
        w.key(win, "Return")  # the focus starts on Next
        w.wait_page("SelectPath")
        target = os.path.join(self.root, "typed")
        w.type_path(target)
        w.key(win, "Return")  # Enter in the entry is Next
        w.wait_page("SuccessFinal", timeout=60)
        self.assertTrue(os.path.isfile(os.path.join(target, "a.txt")))

    def test_finish_closes_the_window_before_the_description_opens(self):
        # The stand-in opener looks for the wizard's windows while it runs.
        seen = os.path.join(self.root, "seen-by-opener")
        executable(os.path.join(self.bin, "xdg-open"),
                   "#!/bin/sh\nxdotool search --onlyvisible --name '^%s$' > '%s' 2>/dev/null\n"
                   "echo done >> '%s'\n" % (EN["title"], seen, seen))
        self.make_kit({"readme.htm": ("<html>", T2010)}, [("en", "P", "V", "readme.htm")])
        w = self.start()
        w.start_installing()
        w.wait_page("SuccessFinal", timeout=60)
        w.click(NEXT)  # Finish, the description ticked
        w.assert_ended_cleanly(timeout=60)
        with open(seen) as f:
            self.assertEqual(f.read(), "done\n", "no window of the wizard while the opener ran")

    def test_finish_opens_the_description_of_a_directory_typed_without_a_final_separator(self):
        # The document lies below the directory however it was typed: not at
        # the typed name with the document's name glued to its end.
        opened = os.path.join(self.root, "opened")
        executable(os.path.join(self.bin, "xdg-open"), "#!/bin/sh\necho \"$1\" > '%s'\n" % opened)
        self.make_kit({"readme.htm": ("<html>", T2010)}, [("en", "P", "V", "readme.htm")])
        target = os.path.join(self.root, "typed")
        w = self.start()
        w.start_installing(path=target)
        w.wait_page("SuccessFinal", timeout=60)
        w.click(NEXT)  # Finish, the description ticked
        w.assert_ended_cleanly(timeout=60)
        with open(opened) as f:
            self.assertEqual(f.read(), os.path.join(target, "readme.htm") + "\n")


class CommandLineTest(PrivateDirsTest):
    """--help and --version: on standard output, exit 0, with or without a display."""

    def test_help_and_version_in_the_interface_language(self):
        cases = [(["--help"], "Usage: vornsetup"), (["-Lde", "--help"], "Aufruf: vornsetup"),
                 (["--version"], "vornsetup version "), (["-S", "-Lde", "--version"],
                                                         "vornsetup Version ")]
        for args, start in cases:
            with self.subTest(args=args):
                env = wizard_env(self, os.path.join(self.root, "trace"), {"DISPLAY": None})
                r = run([self.exe] + args, env=env, check=False)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.decode().startswith(start), r.stdout)
                self.assertEqual(r.stderr, b"")
        self.assertFalse(os.path.exists(self.default_template_dir()), "nothing installed")
