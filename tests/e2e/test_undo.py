# An installation that fails or is cancelled half-way leaves the template
# directory, the launcher configuration and the temporary directory as they
# were; a close request or a cancel answered No lets it run to its end.
import os
import time

from harness import (CANCEL, EN, GATE_DIR, GATE_INDEX, GATE_PROGRESS, KIT_FILES, MB_ERROR_OK,
                     MB_QUESTION_YESNO, NEXT, RESULT_NO, RESULT_OK, RESULT_YES, T2001, T2010,
                     T2020, VORNKIT, WAIT, WizardTest, debug, run, snapshot, undo_started,
                     wait_until, write_file)


class UndoTest(WizardTest):

    def start_install(self, tmpl):
        w = self.start()
        w.start_installing(entry=tmpl)
        return w

    def wait_at_gate(self, w):
        wait_until(lambda: os.path.exists(self.gate_waiting), WAIT,
                   "the worker to hold at the gate")
        # The window keeps showing the progress while the worker waits.
        w.trace.wait("progress", lambda p: int(p) == GATE_PROGRESS,
                     what="progress %d shown while the worker waits" % GATE_PROGRESS)
        self.assertEqual(w.trace.since_cursor("page"), [])

    # ---- failure ------------------------------------------------------------------

    def failing_setup(self):
        """A template directory where the kit's third of four files cannot go."""
        tmpl = self.prepare_template_dir({
            "a.txt": ("old a", T2001),          # older than the kit's: replaced, then restored
            "e": ("obstacle", T2001),
            "keep.txt": ("untouched", T2020),
        })
        self.make_kit({"a.txt": ("new a", T2010), "d/new.txt": ("new d", T2010),
                       "e/x.txt": ("x", T2010), "z.txt": ("z", T2010)},
                      [("en", "P", "V", "a.txt")])
        return tmpl

    def test_failure_in_the_middle_restores_old_files_and_shows_error_page(self):
        # Kit order: a.txt, d/new.txt, e/x.txt, z.txt. A plain file "e" stands where the
        # directory e must go, so the third file fails after two were installed.
        tmpl = self.failing_setup()
        listing = run([VORNKIT, "list", os.path.join(self.kitdir, "vornx8.efd")])
        out = listing.stdout.decode()
        self.assertLess(out.index("a.txt"), out.index("e/x.txt"), "kit order as the test needs")
        before_tree = snapshot(tmpl)
        before_cfg = self.read_config()

        w = self.start_install(tmpl)
        box = w.message_box(EN["install_error"], MB_ERROR_OK)
        self.assertEqual(w.window_name(box), EN["title"])
        self.assertEqual(w.answer(box, "ok"), RESULT_OK)
        w.wait_page("ErrorFinal", EN["error_finish"])
        self.assertEqual(w.trace.all("progress")[-1], "50", "failed at the third of four files")
        b = w.buttons()
        self.assertEqual((b["back"][0], b["next"], b["next_label"], b["cancel"]),
                         ("V", "VS", EN["finish"], "VI"), "error page: Back to try again, Finish")
        w.click(NEXT)  # Finish
        w.assert_ended_cleanly()
        # After the process has ended the worker has finished its undo.
        self.assertEqual(snapshot(tmpl), before_tree, "template directory restored")
        self.assertEqual(self.read_config(), before_cfg, "launcher configuration untouched")
        self.assertEqual(self.xdg_calls(), [], "Finish on the error page opens nothing")
        self.assert_tmp_clean()

    def test_directory_where_a_file_must_go_fails_and_keeps_its_content(self):
        # Kit order: a.txt, d/new.txt, m.txt, z.txt; m.txt is a directory with the
        # user's files in it. It is no installed version of m.txt to back up and
        # replace: the installation must fail there and undo the first two files.
        tmpl = self.prepare_template_dir({
            "a.txt": ("old a", T2001),
            "m.txt/precious.txt": ("the user's own file", T2001),
            "m.txt/sub/more.txt": ("more", T2001),
        })
        os.utime(os.path.join(tmpl, "m.txt"), (T2001, T2001))  # older than the kit's m.txt
        self.make_kit({"a.txt": ("new a", T2010), "d/new.txt": ("new d", T2010),
                       "m.txt": ("m", T2010), "z.txt": ("z", T2010)},
                      [("en", "P", "V", "a.txt")])
        before_tree = snapshot(tmpl)
        before_cfg = self.read_config()
        w = self.start_install(tmpl)
        box = w.message_box(EN["install_error"], MB_ERROR_OK)
        self.assertEqual(w.answer(box, "ok"), RESULT_OK)
        w.wait_page("ErrorFinal", EN["error_finish"])
        w.click(NEXT)
        w.assert_ended_cleanly()
        self.assertEqual(snapshot(tmpl), before_tree, "template directory restored")
        self.assertEqual(self.read_config(), before_cfg, "launcher configuration untouched")
        self.assertEqual(self.xdg_calls(), [])
        self.assert_tmp_clean()

    def test_template_directory_that_is_a_file_fails_and_is_left_alone(self):
        target = os.path.join(self.root, "not-a-dir")
        write_file(target, "I am a file", T2001)
        self.make_kit({"a.txt": "a"})
        w = self.start()
        w.wait_page("Welcome")
        w.click(NEXT)
        w.wait_page("SelectPath")
        w.type_path(target)
        w.click(NEXT)
        box = w.message_box(EN["install_error"], MB_ERROR_OK)
        self.assertEqual(w.answer(box, "ok"), RESULT_OK)
        w.wait_page("ErrorFinal", EN["error_finish"])
        w.click(NEXT)
        w.assert_ended_cleanly()
        with open(target) as f:
            self.assertEqual(f.read(), "I am a file")
        self.assertFalse(os.path.exists(self.config_path()))

    # ---- cancel while installing ------------------------------------------------------

    def test_cancel_during_install_answered_yes_undoes_everything(self):
        tmpl = self.prepare_template_dir({
            "a-old.txt": ("old a", T2001),      # first in the kit, replaced at once
            "keep.txt": ("untouched", T2020),
        })
        self.gated_kit()
        before_tree = snapshot(tmpl)
        before_cfg = self.read_config()

        w = self.start_install(tmpl)
        self.wait_at_gate(w)
        w.click(CANCEL)
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        self.assertEqual(w.answer(box, "yes"), RESULT_YES)
        self.open_gate()
        w.wait_page("CancelFinal", EN["cancel_finish"], timeout=120)
        self.assertEqual(w.trace.all("msgbox"), [MB_QUESTION_YESNO + " " + EN["accept_cancel"]],
                         "no error box after a cancel")
        b = w.buttons()
        self.assertEqual((b["back"][0], b["next"], b["next_label"], b["cancel"]),
                         ("V", "VS", EN["finish"], "VI"), "cancel page: Back to try again, Finish")
        self.assertNotIn("SuccessFinal", w.pages())
        self.assertLess(max(int(p) for p in w.trace.all("progress")), 100)
        w.click(NEXT)  # Finish
        w.assert_ended_cleanly(timeout=120)
        self.assertEqual(snapshot(tmpl), before_tree, "template directory as before")
        self.assertEqual(self.read_config(), before_cfg, "launcher configuration untouched")
        self.assertEqual(self.xdg_calls(), [], "Finish after a cancel opens nothing")
        self.assert_tmp_clean()

    def test_escape_answered_no_and_close_request_during_install_let_it_finish(self):
        tmpl = self.prepare_template_dir({"a-old.txt": ("old a", T2001)})
        self.gated_kit()
        w = self.start_install(tmpl)
        win = w.main_window()
        self.wait_at_gate(w)
        # While the worker waits, the window's polling neither hangs (the progress was
        # shown) nor spins: its thread sleeps between its ticks (a spinning one never
        # does, however busy the machine) and, over 20 of them, uses less than half the
        # time.
        sleeps = w.main_thread_sleeps()
        cpu, t = w.main_thread_cpu_seconds(), time.monotonic()
        wait_until(lambda: w.main_thread_sleeps() >= sleeps + 20, WAIT,
                   "the main thread to sleep 20 times between its ticks")
        busy = (w.main_thread_cpu_seconds() - cpu) / (time.monotonic() - t)
        self.assertLess(busy, 0.5, "the main thread spins while the installation runs")
        # The window manager's close request is refused while installing: once the
        # wizard has dealt with it, it runs, its window stays, no question was asked.
        w.close_request(win)
        self.assertTrue(w.running())
        self.assertIn(win, w.visible_windows(), "the window stays while installing")
        self.assertEqual(w.trace.since_cursor("msgbox"), [])
        w.key(win, "Escape")
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        self.assertEqual(w.answer(box, "no"), RESULT_NO)
        self.open_gate()
        w.wait_page("SuccessFinal", EN["success"], timeout=120)
        self.assertEqual(w.trace.since_cursor("msgbox"), [])
        last = "set%02d/file%05d.tpl" % ((KIT_FILES - GATE_INDEX - 2) % 10, KIT_FILES - GATE_INDEX - 2)
        self.assertTrue(os.path.isfile(os.path.join(tmpl, last)), "the last file is installed")
        with open(os.path.join(tmpl, "a-old.txt")) as f:
            self.assertEqual(f.read(), "new a")
        self.assertTrue(os.path.isfile(os.path.join(tmpl, GATE_DIR, "x.tpl")))
        with open(self.config_path()) as f:
            self.assertEqual(f.read(), "Editor=vi\nConfigurationTemplatesLocation=%s\n" % tmpl)
        # On the success page the close request ends the wizard, no question asked.
        run(["wmctrl", "-i", "-c", hex(win)], env=self.x.env)
        w.assert_ended_cleanly()
        self.assertEqual(w.trace.since_cursor("msgbox"), [])
        self.assertEqual(self.xdg_calls(), [], "a close request is not Finish")
        self.assert_tmp_clean()

    def test_process_ends_only_after_the_undo_has_finished(self):
        # The engine reports the error before it undoes. The seams hold the undo at its
        # first removal: the window has taken up the error meanwhile, yet its box (and
        # so Finish) waits for the undo, and the process ends only after it.
        tmpl = self.failing_setup()
        before_tree = snapshot(tmpl)
        rm_log = os.path.join(self.root, "rm.log")
        release = os.path.join(self.root, "undo-release")
        self.use_seams(UNDO_LOG=rm_log, UNDO_RELEASE=release)
        w = self.start_install(tmpl)
        w.trace.wait("file", lambda s: s == EN["install_error"], what="the error taken up")
        wait_until(lambda: undo_started(rm_log), WAIT, "the undo held at its first removal")
        # Past the pass that took up the error: its main thread waits again.
        sleeps = w.main_thread_sleeps()
        wait_until(lambda: w.main_thread_sleeps() > sleeps, WAIT, "the window to wait again")
        self.assertEqual(w.trace.since_cursor("msgbox"), [], "no box while the undo runs")
        self.assertTrue(w.running())
        write_file(release, "")
        box = w.message_box(EN["install_error"], MB_ERROR_OK)
        self.assertEqual(w.answer(box, "ok"), RESULT_OK)
        w.wait_page("ErrorFinal")
        w.click(NEXT)  # Finish
        w.assert_ended_cleanly(timeout=120)
        with open(rm_log) as f:
            log = f.read().splitlines()
        debug("rm calls: %s" % log)
        started = [l[6:] for l in log if l.startswith("start ")]
        done = [l[5:] for l in log if l.startswith("done ")]
        self.assertTrue(started, "the undo removes what it made")
        self.assertEqual(sorted(started), sorted(done), "every removal ended before the process")
        self.assertEqual(snapshot(tmpl), before_tree)
        self.assert_tmp_clean()
