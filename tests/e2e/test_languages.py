# Every screen in one language, and the ways out of a failure: what each page,
# box and the folder chooser show under each -L comes from that language's own
# texts (the toolkit's stock words included); the chooser keeps the proposal
# when it is accepted at once; Back on the error page leads to an installation
# into another directory; boxes stand over the wizard, which cannot be
# maximised; the terminal's lines fit 40 columns.
import fcntl
import os
import pty
import re
import shutil
import struct
import subprocess
import termios
import unicodedata

from harness import (both_windows, BACK, BROWSE, CANCEL, EN, GATE_DIR, MB_ERROR_OK, MB_QUESTION_YESNO, NEXT,
                     RESULT_CLOSED, RESULT_NO, T2010, TITLES, WAIT, PrivateDirsTest, WizardTest,
                     kill_group, run, snapshot, wait_until, write_file)
from test_headless import GATE_LINE, Run

TABLES_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources",
                             "string_tables.cpp")
TABLE_NAMES = {"ru": "Ru", "uk": "Uk", "en": "En", "lv": "Lv", "lt": "Lt", "bg": "Bg", "de": "De",
               "ro": "Ro", "ka": "Ka", "kk": "Kk", "vi": "Vi", "tr": "Tr"}


def load_tables():
    """key -> text for each language, read from the wizard's own tables."""
    with open(TABLES_SOURCE, encoding="utf-8") as f:
        source = f.read()
    tables = {}
    for code, name in TABLE_NAMES.items():
        start = source.index("const ResourcePair kTexts%s[] = {" % name)
        body = source[start:source.index("\n};", start)]
        tables[code] = {k: v.replace('\\"', '"') for k, v in
                        re.findall(r'\{"(\w+)", "((?:[^"\\]|\\.)*)"\}', body)}
    return tables


TABLES = load_tables()


def unexplained(text, code, names=()):
    """What is left of `text` once every text of the language's table (its %1.. standing
    for anything), the paths, numbers, `names` and punctuation are taken out."""
    rest = re.sub(r"(^|\s)/\S+", " ", text)          # paths
    for name in names:
        rest = re.sub(r"\b%s\b" % re.escape(name), " ", rest)
    for t in sorted(TABLES[code].values(), key=len, reverse=True):
        pattern = re.escape(t.replace("&", ""))
        pattern = re.sub(r"%\d", ".+?", pattern)
        rest = re.sub(pattern, " ", rest)
    rest = re.sub(r"[\d\s.,:;!?()<>|%…\-_\"']+", " ", rest)
    return rest.strip()


@both_windows
class OneLanguagePerScreenTest(WizardTest):
    """Every visible text of every page and box under -L<code> is of that language."""

    def assert_language(self, code, where, title, shown):
        for text in [title] + shown:
            self.assertEqual(unexplained(text, code, ("P", "V")), "",
                             "%s: %s shows %r, not of its language" % (code, where, text))

    def assert_box_look(self, w, code, what):
        """The box waited for last shows its icon, and its buttons, of one size, stand
        together at its right."""
        rest = w.trace.wait_within(w.box_at, "box-look", None, ("msgbox-result",),
                                   what="the look of the box")
        icon, width, *buttons = rest.split()
        self.assertEqual(icon, "yes", "%s: %s without its icon" % (code, what))
        places = [tuple(map(int, b.split(":"))) for b in buttons]
        self.assertEqual(len({w for _, w in places}), 1, "%s: %s's buttons %s" % (code, what, places))
        right = max(x + bw for x, bw in places)
        left = min(x for x, _ in places)
        self.assertGreaterEqual(right, int(width) - 30, "%s: %s's buttons not at its right"
                                % (code, what))
        self.assertLess(right - left, int(width) * 3 // 4, "%s: %s's buttons stretched across it"
                        % (code, what))

    def check_language(self, code):
        table = TABLES[code]
        # The installation is held at the gate, so that the progress page stays
        # while its texts are read.
        self.gated_kit([("en", "P", "V", "a-old.txt")])
        blocked = os.path.join(self.root, "blocked")
        write_file(blocked, "a file where a directory should be")
        w = self.start(["-L" + code], name="pages-" + code)
        win = w.main_window()
        w.wait_page("Welcome")
        self.assert_language(code, "the welcome page", *w.page_texts())
        w.click(NEXT)
        w.wait_page("SelectPath")
        self.assert_language(code, "the directory page", *w.page_texts())
        # The folder chooser: its title and buttons are ours.
        dlg, title, shown = w.open_chooser()
        self.assertEqual(title, table["IDS_CHOOSEDIR_TITLE"])
        for key in ("IDS_BROWSE_OK", "IDS_BROWSE_CANCEL"):
            self.assertIn(table[key], shown, "%s: the chooser's %s" % (code, key))
        self.assert_language(code, "the folder chooser", title, shown)
        w.key(dlg, "Escape")
        wait_until(lambda: w.visible_windows() == [win], WAIT, "the chooser to close")
        # The cancel question: Yes and No are ours.
        w.click(CANCEL)
        box = w.message_box(table["IDS_ACCEPT_CANCEL"], MB_QUESTION_YESNO)
        title, shown = w.box_texts()
        self.assertIn(table["IDS_BUTTON_YES"], shown)
        self.assertIn(table["IDS_BUTTON_NO"], shown)
        self.assert_language(code, "the cancel question", title, shown)
        self.assert_box_look(w, code, "the cancel question")
        self.assertEqual(w.answer(box, "close"), RESULT_CLOSED)
        # A failure: the box (with the system's reason) and the error page.
        w.type_path(os.path.join(blocked, "t"))
        w.click(NEXT)
        box = w.message_box(flags=MB_ERROR_OK)
        title, shown = w.box_texts()
        self.assertIn(table["IDS_BUTTON_OK"], shown)
        self.assertIn(table["IDS_REASON_NOT_DIRECTORY"], " ".join(shown))
        self.assert_language(code, "the error box", title, shown)
        self.assert_box_look(w, code, "the error box")
        w.answer(box, "ok")
        w.wait_page("ErrorFinal")
        self.assert_language(code, "the error page", *w.page_texts())
        # Back, and a successful installation: progress and success pages.
        w.click(BACK)
        w.wait_page("SelectPath")
        w.type_path(os.path.join(self.root, "ok"))
        w.click(NEXT)
        w.wait_page("Progress")
        wait_until(lambda: os.path.exists(self.gate_waiting), WAIT, "the worker at the gate")
        self.assert_language(code, "the progress page", *w.page_texts())
        self.open_gate()
        w.wait_page("SuccessFinal", timeout=120)
        self.assert_language(code, "the success page", *w.page_texts())
        w.click(NEXT)
        w.assert_ended_cleanly(timeout=60)


def _language_test(code):
    def test(self):
        self.check_language(code)
    test.__doc__ = "every screen under -L%s is in that language" % code
    return test


for _code in sorted(TITLES):
    setattr(OneLanguagePerScreenTest, "test_every_screen_is_in_the_language_" + _code,
            _language_test(_code))


def mnemonic_letters(code):
    """The letters the wizard's controls are marked with in language `code`, by the
    wizard's rule: each control's first free letter that is easy to type with Alt (no
    Latin letter with a mark), else its first free one."""
    keys = ("IDS_WIZARD_BACK", "IDS_WIZARD_NEXT", "IDS_WIZARD_CANCEL", "IDS_WIZARD_FINISH",
            "IDS_TEMPLATE_CATALOG", "IDS_SUCCESS_OPENDESCR")
    easy = lambda c: ord(c) < 0x80 or "LATIN" not in unicodedata.name(c, "")
    used, letters = set(), {}
    for key in keys:
        text = TABLES[code][key]
        for test in (easy, lambda c: True):
            free = [c for c in text if c.isalnum() and c.lower() not in used and test(c)]
            if free:
                used.add(free[0].lower())
                letters[key] = free[0].lower()
                break
    return letters


def keysym_names():
    """Unicode character -> the X key symbol names that give it (from the X headers)."""
    names = {}
    with open("/usr/include/X11/keysymdef.h", encoding="latin-1") as f:
        for m in re.finditer(r"#define XK_(\w+)\s+0x[0-9a-fA-F]+\s*/\*[ (]*U\+([0-9A-Fa-f]{4,6})", f.read()):
            names.setdefault(chr(int(m.group(2), 16)), []).append(m.group(1))
    return names


@both_windows
class MnemonicKeysTest(WizardTest):
    """On the usual keyboard of each language, Alt with the letter a control is marked
    with takes that control: Next on the welcome page, Cancel on the directory page."""

    LAYOUTS = {"ru": "ru", "uk": "ua", "bg": "bg", "ka": "ge", "kk": "kz", "tr": "tr",
               "lv": "lv", "vi": "vn", "de": "de", "en": "us"}

    def key_of(self, letter):
        """The name of the key symbol of the layout in force that gives `letter`: the
        key a user presses, not one xdotool would make up."""
        shown = run(["xkbcomp", "-xkb", self.x.env["DISPLAY"], "-"], env=self.x.env).stdout
        mapped = set(re.findall(r"\w+", shown.decode(errors="replace")))
        for name in self.names.get(letter, []):
            if name in mapped:
                return name
        self.fail("no key gives %r on this layout" % letter)

    def test_alt_with_the_marked_letter_on_the_languages_own_keyboard(self):
        if not os.path.exists("/usr/include/X11/keysymdef.h"):
            self.skipTest("the X key symbols' header is not installed")
        if not shutil.which("setxkbmap") or not shutil.which("xkbcomp"):
            self.skipTest("setxkbmap and xkbcomp are not installed")
        self.names = keysym_names()
        self.make_kit({"a.txt": ("a", T2010)}, [("en", "P", "V", "a.txt")])
        for code, layout in sorted(self.LAYOUTS.items()):
            with self.subTest(language=code):
                run(["setxkbmap", "-layout", layout], env=self.x.env)
                letters = mnemonic_letters(code)
                w = self.start(["-L" + code], name="alt-" + code)
                win = w.main_window()
                w.trace.wait("drawn", lambda s: s == "Welcome", what="the welcome page drawn")
                w.key(win, "alt+" + self.key_of(letters["IDS_WIZARD_NEXT"]))
                w.trace.wait("drawn", lambda s: s == "SelectPath", what="Next by its letter")
                w.key(win, "alt+" + self.key_of(letters["IDS_WIZARD_CANCEL"]))
                box = w.message_box(TABLES[code]["IDS_ACCEPT_CANCEL"], MB_QUESTION_YESNO)
                self.assertEqual(w.answer(box, "close"), RESULT_CLOSED)
                w.proc.terminate()
                w.wait_exit()
        run(["setxkbmap", "-layout", "us"], env=self.x.env)


class WaysOutTest(WizardTest):
    """The chooser, the error page's Back, the boxes and the window itself."""

    def setUp(self):
        super().setUp()
        self.make_kit({"a.txt": ("a", T2010)}, [("en", "P", "V", "a.txt")])

    @both_windows
    def test_the_chooser_accepted_at_once_keeps_the_proposal(self):
        # The proposal does not exist yet: the chooser opens on its nearest existing
        # parent (the home directory here), and Select there keeps the proposal.
        proposed = self.default_template_dir()
        w = self.start()
        w.wait_page("Welcome")
        w.click(NEXT)
        w.wait_page("SelectPath")
        self.assertEqual(w.trace.wait("entry"), proposed)
        main = w.main_window()
        dlg, _, shown = w.open_chooser()
        # What Select would give, below the folders: the proposal.
        self.assertIn(proposed.rstrip("/"), shown)
        w.key(dlg, "alt+s")  # Select
        wait_until(lambda: w.visible_windows() == [main], WAIT, "the chooser to close")
        # The focus is back in the entry: Enter is Next.
        w.key(main, "Return")
        w.wait_page("SuccessFinal", timeout=60)
        self.assertTrue(os.path.isfile(os.path.join(proposed, "a.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "a.txt")), "not into the parent")
        w.key(main, "Return")
        w.assert_ended_cleanly()

    @both_windows
    def test_back_on_the_error_page_leads_to_an_installation_into_another_directory(self):
        blocked = os.path.join(self.root, "blocked")
        write_file(blocked, "a file where a directory should be")
        before = snapshot(self.root + "/blocked")
        w = self.start()
        w.wait_page("Welcome")
        w.click(NEXT)
        w.wait_page("SelectPath")
        w.type_path(os.path.join(blocked, "t"))
        w.click(NEXT)
        w.answer(w.message_box(flags=MB_ERROR_OK), "ok")
        w.wait_page("ErrorFinal", EN["error_finish"])
        # The page: the cause, what to try, the log, each apart from the next
        # (a blank line between them); Back and Finish.
        main = [t for t in w.page_texts()[1] if t.startswith(EN["error_finish"])]
        self.assertEqual(len(main), 1, w.page_texts())
        self.assertEqual(main[0].count("  "), 3, main[0])
        details = w.page_details().split(" | ")
        self.assertEqual(details[0], blocked + ": Not a directory")
        self.assertTrue(details[1].startswith("What to try: go back and choose another directory"),
                        details)
        self.assertTrue(details[2].startswith("Log of this installation: "), details)
        buttons = w.buttons()
        self.assertEqual((buttons["back"], buttons["next_label"], buttons["cancel"]),
                         ("VS", "Finish", "VI"))
        w.click(BACK)
        w.wait_page("SelectPath")
        buttons = w.buttons()
        self.assertEqual((buttons["back"], buttons["next_label"], buttons["cancel"]),
                         ("VS", "Next >", "VS"))
        other = os.path.join(self.root, "other")
        w.type_path(other)
        w.click(NEXT)
        w.wait_page("SuccessFinal", EN["success"], timeout=60)
        self.assertIn("Template directory: " + other, w.page_details())
        w.click(NEXT)
        w.assert_ended_cleanly()
        self.assertTrue(os.path.isfile(os.path.join(other, "a.txt")))
        self.assertEqual(snapshot(self.root + "/blocked"), before)
        with open(self.config_path(), encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines()[0], "ConfigurationTemplatesLocation=" + other)

    def test_boxes_stand_over_the_wizard_and_the_window_cannot_be_maximised(self):
        w = self.start()
        main = w.main_window()
        w.wait_page("Welcome")
        allowed = run(["xprop", "-id", str(main), "_NET_WM_ALLOWED_ACTIONS"],
                      env=self.x.env).stdout.decode()
        self.assertIn("_NET_WM_ACTION_MOVE", allowed, "the window manager lists the actions")
        self.assertNotIn("MAXIMIZE", allowed)
        run(["wmctrl", "-i", "-r", hex(main), "-b", "add,maximized_vert,maximized_horz"],
            env=self.x.env, check=False)
        w.wm_fence(main)  # the window manager has dealt with the request
        self.assertEqual(w.geometry(main)[2:], (500, 360), "not maximised")
        # Away from the middle of the screen; the question comes up over the wizard.
        self.x.xdo("windowmove", main, 40, 60)
        wait_until(lambda: abs(w.geometry(main)[0] - 40) < 30, WAIT, "the window moved")
        w.click(CANCEL)
        box = w.message_box(EN["accept_cancel"], MB_QUESTION_YESNO)
        transient = run(["xprop", "-id", str(box), "WM_TRANSIENT_FOR"], env=self.x.env).stdout
        self.assertIn(hex(main).encode(), transient.replace(b"0x0", b"0x"))
        mx, my, mw, mh = w.geometry(main)
        bx, by, bw, bh = w.geometry(box)
        self.assertLessEqual(abs((bx + bw // 2) - (mx + mw // 2)), 30, "centred across the wizard")
        self.assertLessEqual(abs((by + bh // 2) - (my + mh // 2)), 40, "centred down the wizard")
        self.assertEqual(w.answer(box, "no"), RESULT_NO)
        self.assertTrue(w.running())


class TerminalColumnsTest(PrivateDirsTest):
    """A terminal of 40 columns: every line fits, nothing is broken inside a word."""

    root_prefix = "vorn-columns-"

    def setUp(self):
        super().setUp()
        self.runs = []

    def stop_processes(self):
        for r in self.runs:
            kill_group(r.proc)

    def assert_lines_fit(self, text, columns):
        for line in re.split(r"\r\n|\n|\r", text):
            if len(line) > columns:
                self.assertNotIn(" ", line.strip(), "a line wider than %d columns: %r"
                                 % (columns, line))

    def test_closing_line_progress_and_help_at_forty_columns(self):
        self.gated_kit()
        r = Run(self, ["-S"], env={"DISPLAY": None}, terminal_columns=40)
        wait_until(lambda: os.path.exists(self.gate_waiting) or r.proc.poll() is not None, WAIT,
                   "the gate")
        r.wait_output(GATE_LINE, "the line at the gate")
        self.open_gate()
        r.finish(0, timeout=120)
        out = r.stderr()
        self.assert_lines_fit(out, 40)
        # The progress at the gate keeps its count; the path gave way.
        self.assertRegex(out, r"\r *\d+% File \d+ of 400: \.\.\.[^\r]*" + GATE_DIR + r"/x\.tpl")
        # The closing line, broken between words, every part labelled.
        closing = out[out.rindex("Configuration installed"):].replace("\r\n", " ")
        self.assertIn("Template directory: " + self.default_template_dir().rstrip("/")[:20],
                      closing)
        self.assertIn("Log of this installation:", closing)
        # --help: broken at 40 columns on a terminal, whole lines into a pipe.
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
        p = subprocess.Popen([self.exe, "--help"], stdout=slave, stderr=subprocess.DEVNULL,
                             env={"PATH": os.environ["PATH"], "LANG": "C.UTF-8"})
        os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        p.wait(timeout=30)
        os.close(master)
        self.assert_lines_fit(shown.decode(), 40)
        piped = run([self.exe, "--help"], env={"PATH": os.environ["PATH"], "LANG": "C.UTF-8"})
        lines = piped.stdout.decode().splitlines()
        self.assertGreater(max(len(l) for l in lines), 100, "whole lines in a pipe")
        self.assertEqual(shown.decode().replace("\r\n", "\n").split(), piped.stdout.decode().split())

    def test_interrupted_progress_line_is_blanked_over_the_whole_width(self):
        self.gated_kit()
        r = Run(self, ["-S"], env={"DISPLAY": None}, terminal_columns=40)
        wait_until(lambda: os.path.exists(self.gate_waiting) or r.proc.poll() is not None, WAIT,
                   "the gate")
        r.wait_output(GATE_LINE, "the line at the gate")
        os.kill(r.proc.pid, 2)
        self.open_gate()
        r.finish(4, timeout=120)
        out = r.stderr()
        # The last drawing of the progress line is followed by a blank of the
        # whole line (39 columns), so an echoed "^C" behind it goes as well.
        last_progress = out.rindex("% ")
        self.assertIn("\r" + " " * 39 + "\r", out[last_progress:])
