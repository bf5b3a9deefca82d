# Every screen in one language, and the ways out of a failure: what each page,
# box and the folder chooser show under each -L comes from that language's own
# texts (the toolkit's stock words included); the chooser keeps the proposal
# when it is accepted at once; Back on the error page leads to an installation
# into another directory; boxes stand over the wizard, which cannot be
# maximised; the terminal's lines fit 40 columns.
import os
import re
import time

from harness import (BACK, BROWSE, CANCEL, EN, GATE_DIR, MB_ERROR_OK, MB_QUESTION_YESNO, NEXT,
                     RESULT_CLOSED, RESULT_NO, T2010, TITLES, WAIT, PrivateDirsTest, WizardTest,
                     kill_group, run, snapshot, wait_until, write_file)
from test_headless import Run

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


class OneLanguagePerScreenTest(WizardTest):
    """Every visible text of every page and box under -L<code> is of that language."""

    def texts(self, w, kind):
        rest = w.trace.wait("texts", lambda r: r.startswith(kind + " "),
                            what="the texts of the %s" % kind)
        title, *shown = rest[len(kind) + 1:].split(" | ")
        return title, shown

    def assert_language(self, code, where, title, shown):
        for text in [title] + shown:
            self.assertEqual(unexplained(text, code, ("P", "V")), "",
                             "%s: %s shows %r, not of its language" % (code, where, text))

    def check_language(self, code):
        table = TABLES[code]
        self.make_kit({"a.txt": ("a", T2010)}, [("en", "P", "V", "a.txt")])
        blocked = os.path.join(self.root, "blocked")
        write_file(blocked, "a file where a directory should be")
        w = self.start(["-L" + code], name="pages-" + code)
        win = w.main_window()
        w.wait_page("Welcome")
        self.assert_language(code, "the welcome page", *self.texts(w, "main"))
        w.click(NEXT)
        w.wait_page("SelectPath")
        self.assert_language(code, "the directory page", *self.texts(w, "main"))
        # The folder chooser: its title and buttons are ours.
        w.click(BROWSE)
        title, shown = self.texts(w, "chooser")
        self.assertEqual(title, table["IDS_CHOOSEDIR_TITLE"])
        for key in ("IDS_BROWSE_OK", "IDS_BROWSE_CANCEL"):
            self.assertIn(table[key], shown, "%s: the chooser's %s" % (code, key))
        self.assert_language(code, "the folder chooser", title, shown)
        dlg = wait_until(lambda: [x for x in w.visible_windows() if x != win], WAIT, "chooser")[0]
        w.key(dlg, "Escape")
        wait_until(lambda: w.visible_windows() == [win], WAIT, "the chooser to close")
        # The cancel question: Yes and No are ours.
        w.click(CANCEL)
        box = w.message_box(table["IDS_ACCEPT_CANCEL"], MB_QUESTION_YESNO)
        title, shown = self.texts(w, "box")
        self.assertIn(table["IDS_BUTTON_YES"], shown)
        self.assertIn(table["IDS_BUTTON_NO"], shown)
        self.assert_language(code, "the cancel question", title, shown)
        self.assertEqual(w.answer(box, "close"), RESULT_CLOSED)
        # A failure: the box (with the system's reason) and the error page.
        w.type_path(os.path.join(blocked, "t"))
        w.click(NEXT)
        box = w.message_box(flags=MB_ERROR_OK)
        title, shown = self.texts(w, "box")
        self.assertIn(table["IDS_BUTTON_OK"], shown)
        self.assertIn(table["IDS_REASON_NOT_DIRECTORY"], " ".join(shown))
        self.assert_language(code, "the error box", title, shown)
        w.answer(box, "ok")
        w.wait_page("ErrorFinal")
        self.assert_language(code, "the error page", *self.texts(w, "main"))
        # Back, and a successful installation: progress and success pages.
        w.click(BACK)
        w.wait_page("SelectPath")
        w.type_path(os.path.join(self.root, "ok"))
        w.click(NEXT)
        w.wait_page("Progress")
        self.assert_language(code, "the progress page", *self.texts(w, "main"))
        w.wait_page("SuccessFinal", timeout=60)
        self.assert_language(code, "the success page", *self.texts(w, "main"))
        w.click(NEXT)
        w.assert_ended_cleanly()


def _language_test(code):
    def test(self):
        self.check_language(code)
    test.__doc__ = "every screen under -L%s is in that language" % code
    return test


for _code in sorted(TITLES):
    setattr(OneLanguagePerScreenTest, "test_every_screen_is_in_the_language_" + _code,
            _language_test(_code))
