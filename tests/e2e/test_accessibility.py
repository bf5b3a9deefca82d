# What a screen reader reads of the window, through the accessibility tree (AT-SPI) on
# a D-Bus session of the test's own: the window's title, the page's text, every button
# by its label (with its mnemonic, where the toolkit's bridge passes mnemonics on), the
# entry by its caption, the browse button by what it opens, the check box by its label;
# no control without a name. The window loads the bridge itself: the run names no
# GTK_MODULES.
import json
import os
import subprocess

from harness import (EN, T2010, WAIT, WINDOW, WizardTest, both_windows, kill_group, run,
                     wait_until)
from test_languages import TABLES

# The system's Python: the AT-SPI bindings are a Debian package (python3-pyatspi).
SYSTEM_PYTHON = "/usr/bin/python3"
TREE_READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_tree.py")
# The roles of what a user works: each needs a name.
CONTROLS = {"push button", "check box", "text", "entry", "toggle button", "radio button"}


def private_session_bus(root, home):
    """A D-Bus session of the test's own (the accessibility bus starts on it when asked
    for): the process and its address."""
    # The accessibility bus puts its socket in the runtime directory (else in the home's
    # cache): the test's own, so that tests side by side each have theirs.
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    rfd, wfd = os.pipe()
    bus = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--print-address=%d" % wfd],
        pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
             "XDG_RUNTIME_DIR": runtime},
        start_new_session=True)
    os.close(wfd)
    with os.fdopen(rfd) as f:
        address = f.readline().strip()
    if not address:
        kill_group(bus)
        raise AssertionError("the D-Bus session did not start")
    return bus, address


def walk(node):
    yield node
    for child in node.get("children", []):
        yield from walk(child)


def mnemonic(node):
    """The mnemonic letter a control offers, lower case; None where the bridge tells none
    (GTK 4.8 passes no mnemonic on: its buttons' key binding is the Space that presses them)."""
    keys = node.get("keys") or ""
    for part in keys.split(";"):
        if part.lower().startswith("<alt>") and len(part) > 5:
            return part[5:].lower()
    shortcut = node.get("attributes", {}).get("keyshortcuts", "")
    if shortcut.lower().startswith("alt+"):
        return shortcut[4:].lower()
    return None


@both_windows
class AccessibilityTest(WizardTest):

    def setUp(self):
        super().setUp()
        if not os.path.exists(SYSTEM_PYTHON) or run(
                [SYSTEM_PYTHON, "-c", "import pyatspi"], check=False).returncode != 0:
            self.skipTest("the AT-SPI bindings (python3-pyatspi) are not installed")
        self.bus, self.bus_address = private_session_bus(self.root, self.home)

    def stop_processes(self):
        super().stop_processes()
        kill_group(self.bus)

    def tree(self, w, until):
        """The window's tree once `until(nodes)` holds for it."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "DBUS_SESSION_BUS_ADDRESS": self.bus_address, "HOME": self.home}
        found = {}

        def read():
            p = subprocess.run([SYSTEM_PYTHON, TREE_READER, str(w.proc.pid)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            if p.returncode != 0:
                found["error"] = p.stderr.decode(errors="replace")[-2000:]
                return False
            nodes = list(walk(json.loads(p.stdout.decode())))
            found["nodes"] = nodes
            return until(nodes)
        try:
            wait_until(read, WAIT, "the accessibility tree", interval=0.3)
        except AssertionError:
            self.fail("the tree never showed what was awaited: %s %s" % (json.dumps(
                [(n["role"], n["name"]) for n in found.get("nodes", [])], ensure_ascii=False),
                found.get("error", "")))
        return found["nodes"]

    def named(self, nodes, role, name):
        return [n for n in nodes if n["role"] == role and n["name"] == name]

    def assert_controls_named(self, nodes, page):
        for n in nodes:
            if n["role"] in CONTROLS and "visible" in n["states"]:
                self.assertTrue(n["name"].strip(), "%s: a %s without a name" % (page, n["role"]))

    def assert_buttons(self, nodes, labels, page):
        letters = set()
        for label in labels:
            found = self.named(nodes, "push button", label)
            self.assertEqual(1, len(found), "%s: one button named %r" % (page, label))
            letter = mnemonic(found[0])
            if WINDOW == "gtk2":
                self.assertIsNotNone(letter, "%s: %r offers no mnemonic" % (page, label))
            if letter is not None:
                self.assertIn(letter, label.lower(), "%s: the mnemonic of %r" % (page, label))
                self.assertNotIn(letter, letters, "%s: a mnemonic taken twice" % page)
                letters.add(letter)

    def test_a_screen_reader_reads_every_control_of_every_page(self):
        self.make_kit({"a.txt": ("a", T2010)}, [("en", "P", "V", "a.txt")])
        env = {"DBUS_SESSION_BUS_ADDRESS": self.bus_address, "NO_AT_BRIDGE": None,
               "GTK_A11Y": None, "GTK_MODULES": None}
        w = self.start(env=env)
        win = w.main_window()
        welcome = "Welcome to the product installation program P (V)."
        w.wait_page("Welcome", welcome)
        nodes = self.tree(w, lambda ns: any(n["role"] == "label" and n["name"] == welcome
                                            for n in ns))
        self.assertTrue(self.named(nodes, "frame", EN["title"]), "the window by its title")
        self.assert_buttons(nodes, ["< Back", "Next >", "Cancel"], "the welcome page")
        self.assert_controls_named(nodes, "the welcome page")

        w.key(win, "Return")
        w.wait_page("SelectPath")
        nodes = self.tree(w, lambda ns: any(n["role"] == "text" for n in ns))
        entries = [n for n in nodes if n["role"] == "text" and "visible" in n["states"]]
        self.assertEqual(1, len(entries), "one entry")
        entry = entries[0]
        # By its caption: its own name, or the label it is labelled by.
        self.assertIn("Template directory:", [entry["name"]] + entry["labelled_by"])
        self.assertTrue(self.named(nodes, "push button", TABLES["en"]["IDS_CHOOSEDIR_TITLE"]),
                        "the browse button by what it opens")
        self.assert_buttons(nodes, ["< Back", "Next >", "Cancel"], "the directory page")
        self.assert_controls_named(nodes, "the directory page")

        w.key(win, "Return")
        w.wait_page("SuccessFinal", timeout=60)
        check = TABLES["en"]["IDS_SUCCESS_OPENDESCR"]
        nodes = self.tree(w, lambda ns: any(n["role"] == "check box" for n in ns))
        boxes = [n for n in nodes if n["role"] == "check box"]
        self.assertEqual([check], [n["name"] for n in boxes])
        self.assertIn("checked", boxes[0]["states"])
        self.assert_buttons(nodes, ["Finish"], "the success page")
        self.assert_controls_named(nodes, "the success page")
        w.key(win, "Return")
        w.assert_ended_cleanly()
