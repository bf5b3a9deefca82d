# Signed kits, end to end: a kit whose digest vornkit signed with the author's key
# installs where that key is trusted; a forged one (another key, a digest changed
# after signing, another file's signature) is refused with its message and exit
# status 2, on the terminal (-S, --dry-run) and in the window, before anything is
# touched; --require-signature and the machine's vornsetup.conf refuse a kit
# without one; a kit swapped between the check and the read is refused; the
# shipped program takes its policy from no environment variable. The keys are real
# (gpg, made by the test class), the check is the real gpgv.
import json
import os
import shutil

from harness import (EN, HOLD_OPEN_LIB, MB_ERROR_OK, RESULT_OK, VORNKIT, PrivateDirsTest,
                     WizardTest, both_windows, run, write_file)
from signing import AUTHOR, STRANGER, WithKeys, key_text
import test_headless
from test_headless import INSTALLED, KIT_UNUSABLE

UNKNOWN_KEY = ("The signature %s of the distribution kit file %s was made with the key %s, "
               "which is not one of the trusted keys. Nothing has been installed. If that key "
               "is the kit author's (compare its fingerprint with the one the author "
               "published), put its public key into one of the places below, or name its "
               "keyring with --keyring.")
BAD = ("The signature %s by the key %s does not match the digest of the distribution kit "
       "file %s: the digest was changed after it was signed, or the signature is one of "
       "another file. The kit may have been tampered with. Nothing has been installed. Get "
       "the kit with its digest and its signature again from its author.")
REQUIRED = ("The distribution kit file %s has no signature %s beside it, and this installation "
            "requires a good signature by a trusted key (--require-signature, or "
            "RequireSignature in %s). Nothing has been installed. Get the kit with its digest "
            "and its signature from its author.")
MISMATCH = ("The distribution kit file %s does not match its digest %s: it was damaged or "
            "changed on the way (an interrupted download or copy, a bad medium). Nothing has "
            "been installed. Get the kit and its digest again.")
LOOKED_IN = "Trusted keys were looked for in: "
MACHINE_CONFIG = "/etc/vornsetup/vornsetup.conf"


class SignedKits(WithKeys):
    """The keys of a test class, and kits signed with them."""

    def trust(self, uid=AUTHOR):
        """A keyring of `uid`'s key, for --keyring."""
        path = os.path.join(self.root, uid.split("<")[1].split("@")[0] + ".gpg")
        write_file(path, self.keys.keyring(uid))
        return path

    def signed_kit(self, files, uid=AUTHOR):
        """A kit packed and signed by vornkit, as its author makes one."""
        kit = self.make_kit(files)
        run([VORNKIT, "sign", kit, "--key", self.keys.fingerprints[uid], "--homedir",
             self.keys.home], timeout=120)
        return kit

    def sign_digest(self, kit, uid):
        with open(kit + ".sha256", "rb") as f:
            write_file(kit + ".sha256.asc", self.keys.sign(uid, f.read()))


class SignedKitTerminalTest(SignedKits, PrivateDirsTest):
    root_prefix = "vorn-signed-"

    # The runs without a display as the headless tests make them.
    stop_processes = test_headless.HeadlessTest.stop_processes
    wait_for = test_headless.HeadlessTest.wait_for

    def setUp(self):
        super().setUp()
        self.runs = []

    def start(self, args, **kw):
        kw.setdefault("name", "run%d" % len(self.runs))
        return test_headless.HeadlessTest.start(self, args, **kw)

    def report(self, name="report.json"):
        with open(os.path.join(self.root, name)) as f:
            return json.load(f)

    def test_a_signed_kit_installs_and_each_forgery_is_refused_with_its_message_and_status_2(self):
        kit = self.signed_kit({"a.txt": "from the author"})
        signature = kit + ".sha256.asc"
        keyring = self.trust(AUTHOR)
        report = os.path.join(self.root, "report.json")
        target = self.default_template_dir()
        # A forged kit: other files, its own digest, signed by a key nobody trusts.
        with open(kit, "rb") as f:
            published = f.read()
        with open(kit + ".sha256", "rb") as f:
            published_digest = f.read()
        with open(signature, "rb") as f:
            published_signature = f.read()
        self.make_kit({"a.txt": "from someone else"})
        self.sign_digest(kit, STRANGER)
        unknown = (UNKNOWN_KEY % (signature, kit, self.keys.fingerprints[STRANGER]) + "\n"
                   + LOOKED_IN + keyring + "\n")
        for args in (["-S"], ["--dry-run"]):
            with self.subTest(args=args):
                r = self.start(args + ["--keyring", keyring, "--report", report])
                r.finish(KIT_UNUSABLE, unknown)
                doc = self.report()
                self.assertEqual("signature-unknown-key", doc["outcome"])
                self.assertEqual({"file": signature, "checked": True, "good": False,
                                  "fingerprint": self.keys.fingerprints[STRANGER],
                                  "user_id": None, "keyrings": [keyring]},
                                 doc["kit"]["signature"])
        # The author's signature beside the forged kit and its digest: another file's.
        write_file(signature, published_signature)
        r = self.start(["-S", "--keyring", keyring])
        r.finish(KIT_UNUSABLE, BAD % (signature, key_text(self.keys, AUTHOR), kit) + "\n")
        # No signature at all, and one is required.
        os.unlink(signature)
        r = self.start(["-S", "--require-signature", "--keyring", keyring])
        r.finish(KIT_UNUSABLE, REQUIRED % (kit, signature, MACHINE_CONFIG) + "\n")
        self.assertFalse(os.path.exists(target), "nothing installed")

        # The published kit, digest and signature: installed, and said so.
        write_file(kit, published)
        write_file(kit + ".sha256", published_digest)
        write_file(signature, published_signature)
        r = self.start(["-S", "--require-signature", "--keyring", keyring, "--report", report])
        r.finish(INSTALLED, timeout=60)
        doc = self.report()
        self.assertEqual("installed", doc["outcome"])
        self.assertEqual({"file": signature, "checked": True, "good": True,
                          "fingerprint": self.keys.fingerprints[AUTHOR], "user_id": AUTHOR,
                          "keyrings": [keyring]}, doc["kit"]["signature"])
        with open(os.path.join(target, "a.txt")) as f:
            self.assertEqual("from the author", f.read())
        with open(doc["log"]) as f:
            self.assertIn("kit signature: good %s, key %s\n"
                          % (signature, key_text(self.keys, AUTHOR)), f.read())
        self.assert_tmp_clean()

    def test_a_refusal_speaks_the_interface_language(self):
        kit = self.signed_kit({"a.txt": "a"})
        with open(kit + ".sha256", "rb") as f:
            digest = f.read()
        write_file(kit + ".sha256", digest.replace(b"  vornx8.efd", b" *vornx8.efd"))
        r = self.start(["-S", "-Lde", "--keyring", self.trust(AUTHOR)])
        r.finish(KIT_UNUSABLE,
                 "Die Signatur %s.sha256.asc mit dem Schlüssel %s passt nicht zur Prüfsumme der "
                 "Installationsdatei %s: Die Prüfsumme wurde nach dem Signieren verändert, oder "
                 "die Signatur gehört zu einer anderen Datei. Die Installationsdatei wurde "
                 "womöglich manipuliert. Es wurde nichts installiert. Beschaffen Sie die "
                 "Installationsdatei mit ihrer Prüfsumme und ihrer Signatur erneut bei ihrem "
                 "Autor.\n" % (kit, key_text(self.keys, AUTHOR), kit))

    def test_a_kit_swapped_between_the_check_and_the_read_is_refused(self):
        # The test double holds the installer in its first open of the kit,
        # which comes after the signature's check: there the published kit
        # and digest are swapped for a forgery that matches its own digest.
        # The kit is compared with the digest gpgv checked, from memory.
        if not (HOLD_OPEN_LIB and os.path.exists(HOLD_OPEN_LIB)):
            self.skipTest("the hold_open test double is not built")
        forged_dir = os.path.join(self.root, "forged")
        os.makedirs(forged_dir)
        forged = self.make_kit({"a.txt": "forged"}, dest=os.path.join(forged_dir, "vornx8.efd"))
        kit = self.signed_kit({"a.txt": "from the author"})
        keyring = self.trust(AUTHOR)
        waiting = os.path.join(self.root, "open-waiting")
        release = os.path.join(self.root, "open-release")
        hold = {"LD_PRELOAD": HOLD_OPEN_LIB, "VORN_HOLD_OPEN": kit,
                "VORN_HOLD_WAITING": waiting, "VORN_HOLD_RELEASE": release}
        with open(kit, "rb") as f:
            published = f.read()
        with open(kit + ".sha256", "rb") as f:
            published_digest = f.read()
        cases = [
            ("the kit and its digest", [forged, forged + ".sha256"], KIT_UNUSABLE,
             MISMATCH % (kit, kit + ".sha256") + "\n"),
            # The file changes, the digest that was checked does not.
            ("only the digest, for garbage", [None, None], INSTALLED, None),
        ]
        for i, (note, (new_kit, new_digest), status, stderr) in enumerate(cases):
            with self.subTest(note):
                for f in (waiting, release):
                    if os.path.exists(f):
                        os.remove(f)
                write_file(kit, published)
                write_file(kit + ".sha256", published_digest)
                r = self.start(["-S", "--require-signature", "--keyring", keyring], env=hold)
                self.wait_for(waiting, r, "the installer opening the kit")
                try:
                    if new_kit:
                        shutil.copy(new_kit, kit)
                        shutil.copy(new_digest, kit + ".sha256")
                    else:
                        write_file(kit + ".sha256", b"garbage, not a digest\n")
                finally:
                    write_file(release, "")
                r.finish(status, stderr, timeout=60)
        with open(os.path.join(self.default_template_dir(), "a.txt")) as f:
            self.assertEqual("from the author", f.read(), "the forgery never installed")

    def test_the_machines_configuration_requires_a_signature_and_no_variable_lifts_it(self):
        # The test build reads the machine's policy and keys from where the
        # test points it; the shipped one only ever from /etc/vornsetup.
        config = os.path.join(self.root, "etc", "vornsetup.conf")
        keyrings = os.path.join(self.root, "etc", "trusted.gpg.d")
        os.makedirs(keyrings)
        write_file(config, "# every kit on this machine is signed\nRequireSignature=yes\n")
        kit = self.make_kit({"a.txt": "a"})
        self.use_seams(MACHINE_CONFIG=config, MACHINE_KEYRINGS=keyrings)
        r = self.start(["-S"])
        r.finish(KIT_UNUSABLE, REQUIRED % (kit, kit + ".sha256.asc", config) + "\n")
        self.assertFalse(os.path.exists(self.default_template_dir()))
        # Signed, and the author's key among the machine's (root's keyrings
        # count there; anyone else's own key counts in the user's directory):
        # installed.
        self.sign_digest(kit, AUTHOR)
        own = os.path.join(self.home, ".config", "vornsetup", "trusted.gpg.d")
        trusted = keyrings if os.geteuid() == 0 else own
        os.makedirs(trusted, exist_ok=True)
        write_file(os.path.join(trusted, "author.gpg"), self.keys.keyring(AUTHOR))
        os.chmod(os.path.join(trusted, "author.gpg"), 0o644)
        r = self.start(["-S"])
        r.finish(INSTALLED, timeout=60)
        if trusted == own:
            os.unlink(os.path.join(own, "author.gpg"))
        # The shipped program takes no such variable: its policy and its
        # keys come from /etc/vornsetup alone.
        if os.path.exists(MACHINE_CONFIG):
            self.skipTest("this machine has a policy of its own in " + MACHINE_CONFIG)
        self.use_shipped(window=False)
        os.rename(kit + ".sha256.asc", kit + ".unsigned")
        r = self.start(["-S"])
        r.finish(INSTALLED, traced=False, timeout=60)
        os.rename(kit + ".unsigned", kit + ".sha256.asc")
        r = self.start(["-S", "--require-signature"])
        r.finish(KIT_UNUSABLE, traced=False,
                 stderr=(UNKNOWN_KEY % (kit + ".sha256.asc", kit,
                                        self.keys.fingerprints[AUTHOR]) + "\n" + LOOKED_IN
                         + "/etc/vornsetup/trusted.gpg.d/"
                         + ("" if os.geteuid() == 0 else ", " + os.path.join(
                             self.home, ".config", "vornsetup", "trusted.gpg.d") + "/")
                         + "\n"))


class SignedKitWindowTest(SignedKits, WizardTest):

    @both_windows
    def test_the_window_refuses_a_kit_by_an_unknown_key_in_its_box_before_any_page(self):
        kit = self.signed_kit({"a.txt": "a"}, uid=STRANGER)
        keyring = self.trust(AUTHOR)
        for args, status in (([], 0), (["-S"], KIT_UNUSABLE)):
            with self.subTest(args=args):
                w = self.start(args + ["--keyring", keyring], name="wizard%d" % len(self.procs))
                box = w.message_box(UNKNOWN_KEY % (kit + ".sha256.asc", kit,
                                                   self.keys.fingerprints[STRANGER]), MB_ERROR_OK)
                self.assertEqual(w.window_name(box), EN["title"])
                self.assertEqual(w.trace.all("msgbox-detail"), [LOOKED_IN + keyring])
                self.assertEqual(w.answer(box, "ok"), RESULT_OK)
                w.assert_ended_cleanly(status=status)
                self.assertEqual(w.trace.all("page"), [], "no page after the refusal")
                self.assertFalse(os.path.exists(self.default_template_dir()), "nothing installed")
                self.assertFalse(os.path.exists(self.config_path()), "nothing recorded")
        self.assert_tmp_clean()
