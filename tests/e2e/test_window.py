# The main window itself: its title in every language, chosen by -L or by the
# locale, and its fixed, centred 500 x 360 geometry.
import os
import re
import shutil
import tempfile
import unittest

from harness import (EN, GATE_DIR, GATE_INDEX, GATE_PROGRESS, KIT_FILES, OUTPUT_DIR, SCREEN_H,
                     SCREEN_W, TITLES, WAIT, WINDOW_H, WINDOW_W, NEXT, both_windows, parse_buttons,
                     WizardTest, run, wait_until)


def locale_dir_with(name, source, charmap):
    """A directory usable as LOCPATH that holds `name`, or None when the system has it.
    Compiled once with localedef and shared by the tests (built aside, then renamed)."""
    have = run(["locale", "-a"], check=False).stdout.decode().lower().split()
    if name.lower().replace("utf-8", "utf8") in have:
        return None, None
    base = os.path.join(OUTPUT_DIR, "locales")
    target = os.path.join(base, name)
    if os.path.isdir(target):
        return base, None
    os.makedirs(base, exist_ok=True)
    scratch = tempfile.mkdtemp(dir=base)
    r = run(["localedef", "-i", source, "-f", charmap, os.path.join(scratch, name)],
            check=False, timeout=120)
    # localedef warns with status 1 yet writes a usable locale; trust the files.
    if not os.path.exists(os.path.join(scratch, name, "LC_CTYPE")):
        shutil.rmtree(scratch, ignore_errors=True)
        return None, "cannot build the locale %s: %s" % (name, r.stderr.decode(errors="replace"))
    try:
        os.rename(os.path.join(scratch, name), target)
    except OSError:
        pass  # built by a parallel test meanwhile
    shutil.rmtree(scratch, ignore_errors=True)
    return base, None


class WindowTest(WizardTest):

    def setUp(self):
        super().setUp()
        self.make_kit({"a.txt": "a"}, [("en", "P", "V", "a.txt")])

    def title_of_run(self, args=(), env=None, name=None):
        """Starts the wizard, reads its title from the trace and from the window, ends it."""
        w = self.start(args, env=env, name=name or "wizard%d" % len(self.procs))
        win = w.main_window()
        traced = w.trace.all("title")
        shown = w.window_name(win)
        w.wait_page("Welcome")
        buttons = w.buttons()
        w.proc.terminate()
        w.wait_exit()
        self.assertEqual(traced, [shown], "trace and window agree")
        return shown, buttons

    def test_title_follows_language_switch_in_every_language(self):
        for code, title in sorted(TITLES.items()):
            with self.subTest(code=code):
                self.assertEqual(self.title_of_run(["-L" + code])[0], title)

    def test_language_switch_forms_and_fallback_to_locale(self):
        cases = [
            (["-LDE"], TITLES["de"], "a code in capitals is read as the language"),
            (["-Lde_DE"], TITLES["de"], "so is a locale's name"),
            (["/Lde"], TITLES["de"], "a slash starts a switch too"),
            (["-lkk"], TITLES["kk"], "the switch letter in either case"),
        ]
        for args, title, note in cases:
            with self.subTest(note, args=args):
                self.assertEqual(self.title_of_run(args)[0], title)

    def test_scan_stops_at_first_language_switch(self):
        # -Lru -S: Russian, and silent: -S counts wherever it stands, so the
        # welcome page shows neither Back nor Next. The welcome page's own
        # buttons line, not the latest: the silent run goes on to install.
        w = self.start(["-Lru", "-S"], name="silent-after-language")
        self.assertEqual(w.window_name(w.main_window()), TITLES["ru"])
        w.wait_page("Welcome")
        welcome = parse_buttons(w.trace.all("buttons")[0])
        self.assertEqual(welcome["next"][0], "H", "-S after the first -L is looked at too")
        w.proc.terminate()
        w.wait_exit()

    def test_title_follows_locale_without_language_switch(self):
        locpath, why = locale_dir_with("uk_UA.UTF-8", "uk_UA", "UTF-8")
        if why:
            self.skipTest(why)
        extra = {"LOCPATH": locpath} if locpath else {}
        cases = [
            ("uk_UA.UTF-8", {"LANG": "uk_UA.UTF-8"}, TITLES["uk"]),
            ("LC_ALL wins", {"LANG": "C.UTF-8", "LC_ALL": "uk_UA.UTF-8"}, TITLES["uk"]),
            ("POSIX", {"LANG": "POSIX"}, EN["title"]),
            ("C", {"LANG": "C"}, EN["title"]),
            ("C.UTF-8", {"LANG": "C.UTF-8"}, EN["title"]),
            ("no locale variables", {"LANG": None}, EN["title"]),
            ("composite", {"LANG": "uk_UA.UTF-8", "LC_NUMERIC": "C.UTF-8"}, EN["title"]),
            ("-L wins over the locale", {"LANG": "uk_UA.UTF-8"}, TITLES["de"]),
        ]
        for note, env, title in cases:
            with self.subTest(note):
                args = ["-Lde"] if note.startswith("-L") else []
                self.assertEqual(self.title_of_run(args, env=dict(extra, **env))[0], title)

    def test_window_is_500_by_360_centred_and_cannot_be_resized(self):
        w = self.start()
        win = w.main_window()
        w.wait_page("Welcome")
        x, y, width, height = w.geometry(win)
        self.assertEqual((width, height), (WINDOW_W, WINDOW_H))
        self.assertLessEqual(abs(x - (SCREEN_W - WINDOW_W) // 2), 2, "centred across")
        self.assertLessEqual(abs(y - (SCREEN_H - WINDOW_H) // 2), 2, "centred down")
        # Size hints say so to any window manager.
        hints = run(["xprop", "-id", str(win), "WM_NORMAL_HINTS"], env=self.x.env).stdout.decode()
        self.assertIn("minimum size: %d by %d" % (WINDOW_W, WINDOW_H), hints)
        self.assertIn("maximum size: %d by %d" % (WINDOW_W, WINDOW_H), hints)
        # A client's resize request and the window manager's own resize both fail: the
        # size is looked at once the window manager has dealt with each.
        self.x.xdo("windowsize", win, 700, 500)
        w.wm_fence(win)
        self.assertEqual(w.geometry(win)[2:], (WINDOW_W, WINDOW_H))
        run(["wmctrl", "-i", "-r", hex(win), "-e", "0,-1,-1,300,200"], env=self.x.env)
        w.wm_fence(win)
        self.assertEqual(w.geometry(win)[2:], (WINDOW_W, WINDOW_H))
        # And the pages still work afterwards.
        self.assertTrue(w.running())

    @both_windows
    def test_the_count_the_name_and_the_bar_describe_the_same_file(self):
        # Held at a file far into the kit's first batch of files: its count,
        # its name and the bar are read there, and every reading of the run
        # has a count that agrees with its bar.
        self.gated_kit()
        w = self.start(name="held")
        w.start_installing()
        wait_until(lambda: os.path.exists(self.gate_waiting), WAIT, "the worker at the gate")
        w.trace.wait("progress", lambda r: r == str(GATE_PROGRESS), what="the progress at the gate")
        held = w.trace.wait("file")
        self.assertRegex(held, r"^File %d of %d: .*/%s/x\.tpl$" % (GATE_INDEX + 1, KIT_FILES,
                                                                  GATE_DIR))
        self.assertEqual(w.trace.wait("bar"), "%d %d%%" % (GATE_PROGRESS, GATE_PROGRESS))
        self.open_gate()
        w.wait_page("SuccessFinal", timeout=120)
        events = w.trace.events()
        # The window keeps its size while the names go by: a long path is
        # shortened, it does not widen the window.
        asks = {rest for kind, rest in events if kind == "asks"}
        self.assertEqual(len(asks), 1, "the window asks for sizes %s during the run" % asks)
        readings = 0
        for i, (kind, rest) in enumerate(events):
            if kind != "progress" or int(rest) >= 100:
                continue
            file_line, bar_line = events[i + 1], events[i + 2]
            self.assertEqual((file_line[0], bar_line[0]), ("file", "bar"))
            self.assertEqual(bar_line[1], "%s %s%%" % (rest, rest))
            counted = re.match(r"File (\d+) of %d: " % KIT_FILES, file_line[1])
            if counted:
                readings += 1
                self.assertEqual(int(rest), 100 * (int(counted.group(1)) - 1) // KIT_FILES,
                                 "%s%% beside %r" % (rest, file_line[1]))
        self.assertGreater(readings, 0)
        w.click(NEXT)
        w.assert_ended_cleanly()


class FontsTest(unittest.TestCase):
    """The pages are readable in every language only if some font covers it."""

    def test_a_font_covers_every_interface_language(self):
        for code in sorted(TITLES):
            with self.subTest(code=code):
                out = run(["fc-list", ":lang=" + code, "family"], check=False).stdout
                self.assertTrue(out.strip(), "no font for language %s" % code)
