# The wizard's page flow with a good kit: the full path from the welcome page to
# Finish, Back, the empty path box, cancel and Escape, silent mode, the
# description opener and the window manager's close request.
import os

from harness import (both_windows, BACK, BROWSE, CANCEL, EN, MB_PLAIN_OK, MB_QUESTION_YESNO, NEXT, OPEN_DESCR_CHECK,
                     RESULT_CLOSED, RESULT_NO, RESULT_OK, RESULT_YES, T2001, T2020, WizardTest,
                     WAIT, run, wait_until, waits_for_a_child, write_file)

KIT_FILES = {
    "docs/readme.htm": ("<html>read me</html>", T2001 + 11),
    "forms/invoice.tpl": ("invoice template", T2001 + 22),
    "forms/deep/letter.tpl": ("letter template", T2001 + 33),
    "common.cfg": ("Key=Value\n", T2001 + 44),
}
KIT_DESCS = [("en", "Demo Templates", "Vorn Test Ltd", "\\docs\\readme.htm"),
             ("de", "Demo-Vorlagen", "Vorn Test GmbH", "docs/readme.htm")]
WELCOME_TEXT = "%s Demo Templates (Vorn Test Ltd)." % EN["welcome"]


class InstallFlowTest(WizardTest):

    def make_demo_kit(self):
        self.make_kit(KIT_FILES, KIT_DESCS)

    def assert_installed(self, target):
        for name, (content, mtime) in KIT_FILES.items():
            path = os.path.join(target, name)
            self.assertTrue(os.path.isfile(path), "not installed: " + path)
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), content, path)
            self.assertEqual(os.stat(path).st_mtime, mtime, "modification time of " + path)

    def config_text(self):
        with open(self.config_path(), encoding="utf-8") as f:
            return f.read()

    def go_to_directory_page(self, w):
        w.wait_page("Welcome")
        w.click(NEXT)
        w.wait_page("SelectPath")
        return w.trace.wait("entry")

    def install_to_success(self, w, target=None, text=EN["success"]):
        """Welcome -> Next -> (type target) -> Next -> success page."""
        self.go_to_directory_page(w)
        if target is not None:
            w.type_path(target)
        w.click(NEXT)
        w.wait_page("Progress")
        w.wait_page("SuccessFinal", text)

    # ---- the whole way -----------------------------------------------------------

    @both_windows
    def test_full_path_installs_files_with_their_times_records_directory_and_opens_description(self):
        self.make_demo_kit()
        target = os.path.join(self.root, "my templates", "set1")
        w = self.start()
        win = w.main_window()
        self.assertEqual(w.trace.all("title"), [EN["title"]])
        self.assertEqual(w.window_name(win), EN["title"])
        w.wait_page("Welcome", WELCOME_TEXT)
        b = w.buttons()
        self.assertEqual((b["back"], b["next"], b["next_label"], b["cancel"]),
                         ("VI", "VS", EN["next"], "VS"), "welcome page buttons")

        w.click(NEXT)
        w.wait_page("SelectPath")
        self.assertEqual(w.trace.wait("entry"), self.default_template_dir(),
                         "proposed directory without any launcher configuration")
        b = w.buttons()
        self.assertEqual((b["back"], b["next"], b["cancel"]), ("VS", "VS", "VS"))

        w.type_path(target)
        w.click(NEXT)
        w.wait_page("Progress")
        w.wait_page("SuccessFinal", EN["success"])
        b = w.buttons()
        self.assertEqual((b["back"][0], b["next"], b["next_label"], b["cancel"]),
                         ("H", "VS", EN["finish"], "VI"), "success page buttons")
        progress = [int(p) for p in w.trace.all("progress")]
        self.assertTrue(progress and progress[-1] == 100, "progress ends at 100: %s" % progress)
        self.assertEqual(progress, sorted(progress), "progress never goes back")

        self.assert_installed(target)
        self.assertEqual(self.config_text(), "ConfigurationTemplatesLocation=%s\n" % target)
        self.assertFalse(os.path.exists(self.default_template_dir()),
                         "the proposed directory must not be created")

        # The opener stays until the test lets it go: the wizard, blocked meanwhile in a
        # wait for it, ends only after it.
        hold = self.xdg_log + ".hold"
        write_file(hold, "")
        w.click(NEXT)  # Finish, with the check box left ticked
        wait_until(lambda: not w.running() or (self.xdg_calls() and waits_for_a_child(w.proc.pid)),
                   WAIT, "the wizard waiting for the opener")
        self.assertTrue(w.running(), "the wizard waits for the opener")
        os.remove(hold)
        w.assert_ended_cleanly()
        self.assertEqual(self.xdg_calls(), [[target + "/docs/readme.htm"]],
                         "the opener gets the template directory followed by the document")
        with open(self.xdg_log) as f:
            self.assertTrue(f.read().endswith("done\n"), "the wizard waits for the opener")
        with open(w.stderr_path, errors="replace") as f:
            self.assertNotIn("stand-in: error output", f.read(), "opener's error output is discarded")
        self.assert_tmp_clean()

    def test_second_install_keeps_newer_files_and_puts_directory_in_front(self):
        target = os.path.join(self.root, "t") + "/"
        other = os.path.join(self.root, "other")
        os.makedirs(other)
        write_file(self.config_path(), "Extra=keep me\nConfigurationTemplatesLocation=%s\n" % other)
        # An installed file newer than the kit's stays as it is.
        write_file(os.path.join(target, "common.cfg"), "local edit", T2020)
        self.make_demo_kit()
        w = self.start()
        self.assertEqual(self.go_to_directory_page(w), other, "first writable configured directory")
        w.type_path(target)
        w.click(NEXT)
        w.wait_page("SuccessFinal", EN["success"])
        with open(os.path.join(target, "common.cfg")) as f:
            self.assertEqual(f.read(), "local edit")
        self.assertEqual(os.stat(os.path.join(target, "common.cfg")).st_mtime, T2020)
        self.assertEqual(self.config_text(),
                         "Extra=keep me\nConfigurationTemplatesLocation=%s\n"
                         "ConfigurationTemplatesLocation=%s\n" % (target[:-1], other),
                         "one trailing separator dropped, new directory first, other keys kept")
        w.click(OPEN_DESCR_CHECK)  # untick
        w.click(NEXT)
        w.assert_ended_cleanly()
        self.assertEqual(self.xdg_calls(), [], "unticked: nothing opened")

    # ---- navigation ---------------------------------------------------------------

    @both_windows
    def test_back_returns_to_welcome_and_drops_typed_path(self):
        proposed = os.path.join(self.root, "configured")
        os.makedirs(proposed)
        write_file(self.config_path(), "ConfigurationTemplatesLocation=%s\n" % proposed)
        before = self.config_text()
        self.make_demo_kit()
        w = self.start()
        self.assertEqual(self.go_to_directory_page(w), proposed)
        w.type_path("/somewhere/typed")
        w.click(BACK)
        w.wait_page("Welcome", WELCOME_TEXT)
        self.assertEqual(w.buttons()["back"], "VI")
        w.click(NEXT)
        w.wait_page("SelectPath")
        self.assertEqual(w.trace.wait("entry"), proposed, "Back drops what was typed")
        w.click(NEXT)
        w.wait_page("SuccessFinal")
        self.assertTrue(os.path.isfile(os.path.join(proposed, "common.cfg")))
        self.assertFalse(os.path.exists("/somewhere/typed"))
        self.assertEqual(self.config_text(), before, "already first in the list: same file")
        w.click(NEXT)
        w.assert_ended_cleanly()

    @both_windows
    def test_empty_path_shows_specify_path_box_and_stays_on_directory_page(self):
        self.make_demo_kit()
        w = self.start()
        self.go_to_directory_page(w)
        w.type_path("")
        w.click(NEXT)
        box = w.message_box(EN["empty_target"], MB_PLAIN_OK)
        self.assertEqual(w.window_name(box), EN["title"], "the box carries the window title")
        self.assertEqual(w.answer(box, "ok"), RESULT_OK)
        # Still usable: the cancel question comes up from here. Asked by a click after
        # the OK, it is up only once whatever the OK led to has been traced.
        answered = w.answered_at
        w.click(CANCEL)
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        w.assert_stayed(answered)  # on the directory page, running
        self.assertEqual(w.answer(box, "yes"), RESULT_YES)
        w.assert_ended_cleanly()
        self.assertNotIn("Progress", w.pages())
        self.assertFalse(os.path.exists(self.config_path()))
        self.assertFalse(os.path.exists(self.default_template_dir()))

    @both_windows
    def test_escape_and_cancel_ask_no_keeps_wizard_yes_ends_it(self):
        self.make_demo_kit()
        w = self.start()
        win = w.main_window()
        w.wait_page("Welcome")
        # Escape on the welcome page, answered No.
        w.key(win, "Escape")
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        self.assertEqual(w.window_name(box), EN["title"])
        self.assertEqual(w.answer(box, "no"), RESULT_NO)
        # Cancel on the welcome page, box closed with Escape: counts as No. Each box,
        # asked after the answer before it, is up only once whatever that answer led to
        # has been traced: the wizard stayed, running, on its page.
        answered = w.answered_at
        w.click(CANCEL)
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        w.assert_stayed(answered)
        self.assertEqual(w.answer(box, "close"), RESULT_CLOSED)
        # Escape on the directory page (shown only by a wizard still running), No; then
        # Cancel there, Yes.
        w.click(NEXT)
        w.wait_page("SelectPath")
        w.key(win, "Escape")
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        self.assertEqual(w.answer(box, "no"), RESULT_NO)
        answered = w.answered_at
        w.click(CANCEL)
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        w.assert_stayed(answered)
        self.assertEqual(w.answer(box, "yes"), RESULT_YES)
        w.assert_ended_cleanly()
        self.assertEqual(w.pages(), ["Welcome", "SelectPath"])
        self.assertFalse(os.path.exists(self.config_path()))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".vornx8")))
        self.assert_tmp_clean()

    @both_windows
    def test_escape_on_success_page_closes_without_opening_description(self):
        self.make_demo_kit()
        target = os.path.join(self.root, "t")
        w = self.start()
        self.install_to_success(w, target)
        w.key(w.main_window(), "Escape")
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        self.assertEqual(w.answer(box, "yes"), RESULT_YES)
        w.assert_ended_cleanly()
        self.assertEqual(self.xdg_calls(), [], "Escape skips Finish: nothing opened")
        self.assert_installed(target)
        self.assertEqual(self.config_text(), "ConfigurationTemplatesLocation=%s\n" % target)

    def test_description_document_chosen_by_interface_language(self):
        files = {"docs/readme.htm": "en", "docs/liesmich.htm": "de"}
        cases = [
            ("the interface language's own document", ["-Lde"],
             [("en", "P", "V", "docs/readme.htm"), ("DE", "P", "V", "docs\\liesmich.htm")],
             "docs/liesmich.htm"),
            ("its document empty: the English one", ["-Lde"],
             [("de", "P", "V", ""), ("en", "P", "V", "docs/readme.htm")], "docs/readme.htm"),
            ("no description in the language and no English one", ["-Lde"],
             [("ru", "P", "V", "docs/readme.htm")], None),
            ("a document the kit did not install", [],
             [("en", "P", "V", "docs/missing.htm")], None),
            ("a kit without descriptions", [], [], None),
        ]
        for i, (note, args, descs, doc) in enumerate(cases):
            with self.subTest(note):
                if os.path.exists(self.xdg_log):
                    os.remove(self.xdg_log)
                self.make_kit(files, descs)
                target = os.path.join(self.root, "t%d" % i) + "/"
                w = self.start(args, name="wizard%d" % i)
                self.install_to_success(w, target, text=None)
                w.click(NEXT)
                w.assert_ended_cleanly()
                self.assertEqual(self.xdg_calls(), [[target + doc]] if doc else [])

    def test_welcome_names_product_of_the_language_or_the_defaults(self):
        self.make_kit({"a.txt": "a"}, [("EN", "Upper Product", "Upper Vendor", "")])
        cases = [
            ([], "%s Upper Product (Upper Vendor)." % EN["welcome"]),
            (["-Lru"], "Добро пожаловать в программу установки продукта <Продукт> (<Поставщик>)."),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                w = self.start(args, name="wizard%d" % len(self.procs))
                w.wait_page("Welcome", text)
                w.proc.terminate()
                w.wait_exit()

    def test_browse_button_folder_chooser_cancel_keeps_entry_and_choice_replaces_it(self):
        self.make_demo_kit()
        # The chooser opens on the folder the entry names (the proposed directory),
        # not on its recently used places, with its location field shown: a
        # relative name typed there is a folder in it.
        chosen = os.path.join(self.default_template_dir(), "chosen")
        os.makedirs(chosen)
        write_file(os.path.join(self.home, ".config", "gtk-2.0", "gtkfilechooser.ini"),
                   "[Filechooser Settings]\nLocationMode=filename-entry\nStartupMode=recent\n")
        w = self.start(cwd=self.root)
        proposed = self.go_to_directory_page(w)
        main = w.main_window()

        def closed():
            wait_until(lambda: w.visible_windows() == [main], WAIT, "the chooser to close")
        # Cancelled: the entry keeps the proposal.
        w.key(w.open_chooser()[0], "Escape")
        closed()
        dlg = w.open_chooser()[0]
        w.key(dlg, "alt+c")  # its Cancel button
        closed()
        w.click(NEXT)
        w.wait_page("Progress")
        w.wait_page("SuccessFinal")
        self.assertTrue(os.path.isfile(os.path.join(proposed, "common.cfg")), "entry unchanged")
        self.assertEqual(sorted(os.listdir(chosen)), [])
        w.click(NEXT)
        w.assert_ended_cleanly()

        # Chosen: the entry takes the chooser's folder.
        w = self.start(cwd=self.root, name="wizard2")
        self.go_to_directory_page(w)
        main = w.main_window()
        dlg = w.open_chooser()[0]
        w.type_in_chooser("chosen")
        w.key(dlg, "Return")
        closed()
        w.click(NEXT)
        w.wait_page("SuccessFinal")
        self.assertTrue(os.path.isfile(os.path.join(chosen, "common.cfg")),
                        "installed into the chosen folder")
        self.assertEqual(self.config_text().splitlines()[0],
                         "ConfigurationTemplatesLocation=" + chosen)
        w.click(NEXT)
        w.assert_ended_cleanly()

    # ---- silent mode --------------------------------------------------------------

    def test_silent_mode_installs_into_proposed_directory_without_a_click(self):
        self.make_demo_kit()
        w = self.start(["-S"])
        w.assert_ended_cleanly(timeout=60)
        self.assertEqual(w.pages(), ["Welcome", "Progress", "SuccessFinal"])
        first = [l for k, l in w.trace.events() if k == "buttons"][0]
        self.assertRegex(first, r"^back=H. next=H.", "Back and Next hidden in silent mode")
        self.assertEqual(w.trace.all("msgbox"), [])
        target = self.default_template_dir()
        self.assert_installed(target)
        self.assertEqual(self.config_text(), "ConfigurationTemplatesLocation=%s\n" % target[:-1])
        self.assertEqual(self.xdg_calls(), [], "silent mode never opens the description")
        self.assert_tmp_clean()

    def test_every_form_of_the_silent_switch_runs_silently(self):
        self.make_demo_kit()
        for args in (["/s"], ["-silent"], ["/srv/kit"], ["-s", "-Lde"]):
            with self.subTest(args=args):
                w = self.start(args, name="wizard%d" % len(self.procs))
                w.assert_ended_cleanly(timeout=60)
                self.assertEqual(w.pages(), ["Welcome", "Progress", "SuccessFinal"])
                self.assertEqual(w.trace.all("msgbox"), [])

    # ---- window manager close request ----------------------------------------------

    @both_windows
    def test_close_request_on_welcome_page_ends_without_question(self):
        self.make_demo_kit()
        w = self.start()
        win = w.main_window()
        w.wait_page("Welcome")
        run(["wmctrl", "-i", "-c", hex(win)], env=self.x.env)
        w.assert_ended_cleanly()
        self.assertEqual(w.trace.all("msgbox"), [])
        self.assertFalse(os.path.exists(self.config_path()))
