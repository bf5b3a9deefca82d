# The role with signed kits, run for real as test_playbook.py runs it (five local
# hosts, the same inventory and output reading, whose fixtures these tests take
# over): the signature staged with the kit and checked on each host, a forged kit
# failing its host with the installer's message, vornsetup_require_signature, and
# vornsetup_trusted_keys installing the author's key into
# /etc/vornsetup/trusted.gpg.d/ (in an overlay of /etc that only the playbook's
# mount namespace sees: the machine's own /etc stays as it is), the dry run of
# check mode trusting it before any key is installed.
import json
import os
import shutil
import unittest
from unittest import mock

import test_playbook
from harness import T2020, VORNKIT, run, snapshot, write_file
from signing import AUTHOR, STRANGER, WithKeys
from test_playbook import HOSTS, KIT, is_root

UNKNOWN_KEY = ("The signature %s of the distribution kit file %s was made with the key %s, "
               "which is not one of the trusted keys.")
REQUIRED = "The distribution kit file %s has no signature %s beside it"

# ansible-playbook in a mount namespace of its own whose /etc is an overlay:
# what the role writes below /etc lands in UPPER, of this test alone.
PRIVATE_ETC = """#!/bin/sh
exec unshare --mount --propagation private /bin/sh -c '
  mount -t overlay overlay -o lowerdir=/etc,upperdir=%(upper)s,workdir=%(work)s /etc &&
  exec %(ansible)s "$@"' ansible-playbook "$@"
"""


class SignedPlaybookTest(WithKeys, test_playbook.PlaybookTest):
    root_prefix = "vorn-ansible-signed-"

    def setUp(self):
        super().setUp()
        self.reports = os.path.join(self.root, "reports")
        for h in HOSTS:
            self.host_vars[h]["vornsetup_report_dir"] = self.reports

    def sign(self, kit, uid=AUTHOR):
        run([VORNKIT, "sign", kit, "--key", self.keys.fingerprints[uid], "--homedir",
             self.keys.home], timeout=120)

    def report(self, host):
        with open(os.path.join(self.reports, host + ".json")) as f:
            return json.load(f)

    def trust_as_the_user(self, host, uid):
        """The key in the host's user's own trusted keys (~/.config/vornsetup/trusted.gpg.d)."""
        d = os.path.join(self.hostdirs[host], "home", ".config", "vornsetup", "trusted.gpg.d")
        os.makedirs(d)
        write_file(os.path.join(d, "author.gpg"), self.keys.keyring(uid))
        os.chmod(os.path.join(d, "author.gpg"), 0o644)
        if self.user:
            test_playbook.chown_tree(os.path.join(self.hostdirs[host], "home", ".config"),
                                     self.user.pw_uid, self.user.pw_gid)

    def assert_changed(self, output, changed, failed=()):
        """The hosts of `failed` failed; of the others, those of `changed` changed
        something (staging that stays, a key, templates), the rest nothing."""
        stats = self.stats(output)
        for h in HOSTS:
            with self.subTest(host=h):
                self.assertEqual(1 if h in failed else 0, stats[h]["failed"], self.last_output)
                if h not in failed:
                    self.assertEqual(h in changed, stats[h]["changed"] > 0, self.last_output)

    def forged_kit(self, uid):
        """Another kit, with its own digest, signed by `uid`: a controller path."""
        forged = os.path.join(self.root, "forged", "vornx8.efd")
        os.makedirs(os.path.dirname(forged))
        self.make_kit({n: (c + " forged", T2020) for n, c in KIT.items()}, dest=forged)
        self.sign(forged, uid)
        return forged

    def test_the_signature_goes_with_the_kit_and_its_requirement_refuses_a_kit_without_one(self):
        for h in HOSTS:
            self.trust_as_the_user(h, AUTHOR)
            self.host_vars[h]["vornsetup_require_signature"] = True
        # Unsigned: every host fails with the installer's words, nothing installed.
        doc = self.playbook()
        self.assert_outcome(doc, changed=False, failed=set(HOSTS))
        message = self.failure_message(doc, "host1")
        self.assertIsNotNone(message, self.last_output)
        self.assertRegex(message, r"^The distribution kit file (\S+) has no signature \1"
                                  r"\.sha256\.asc beside it")
        self.assertIn("outcome signature-missing", message)
        self.assertIn("Nothing was changed on the host.", message)
        for h in HOSTS:
            self.assertFalse(os.path.exists(self.template_dir(h)), h)

        # Signed: staged with the kit, checked, installed, reported.
        self.sign(self.kit)
        self.host_vars["host2"]["vornsetup_remove_staged"] = False
        doc = self.playbook()
        self.assert_changed(doc, set(HOSTS))
        for h in HOSTS:
            with self.subTest(host=h):
                signature = self.report(h)["kit"]["signature"]
                self.assertEqual(True, signature["good"], signature)
                self.assertEqual(self.keys.fingerprints[AUTHOR], signature["fingerprint"])
                self.assertTrue(signature["file"].endswith("/vornx8.efd.sha256.asc"), signature)
        self.assertIn("kit signature: good, by the key %s (%s)"
                      % (self.keys.fingerprints[AUTHOR], AUTHOR), doc)

        # The kit published again without its signature, no longer required:
        # the signature staged for host2 goes, and speaks for nothing.
        os.unlink(self.kit + ".sha256.asc")
        for h in HOSTS:
            self.host_vars[h]["vornsetup_require_signature"] = False
        # The removal is host2's one change: its staging is kept between runs.
        self.assert_changed(self.playbook(), {"host2"})
        self.assertIsNone(self.report("host2")["kit"]["signature"])
        staged = os.path.join(self.hostdirs["host2"], "stage")
        left = [f for _, _, files in os.walk(staged) for f in files]
        self.assertNotIn("vornx8.efd.sha256.asc", left)
        self.assertIn("vornx8.efd.sha256", left)

    @unittest.skipUnless(is_root(), "installs keys into /etc (an overlay of it): needs root")
    def test_trusted_keys_are_installed_as_root_and_a_forged_kit_fails_its_host(self):
        # A chroot's root is no mount point: no mount of the namespace could
        # be kept from the machine's, so none is made.
        if run(["unshare", "--mount", "--propagation", "private", "true"],
               check=False).returncode != 0:
            self.skipTest("no private mount namespace here (a chroot?): /etc cannot be overlaid")
        upper = os.path.join(self.root, "etc-upper")
        work = os.path.join(self.root, "etc-work")
        os.makedirs(upper)
        os.makedirs(work)
        wrapper = os.path.join(self.root, "ansible-playbook")
        write_file(wrapper, PRIVATE_ETC % {"upper": upper, "work": work,
                                            "ansible": test_playbook.ANSIBLE})
        os.chmod(wrapper, 0o755)
        key = os.path.join(self.root, "author.gpg")
        write_file(key, self.keys.keyring(AUTHOR))
        self.sign(self.kit)
        forged = self.forged_kit(STRANGER)
        self.host_vars["host3"]["vornsetup_kit_src"] = forged
        for h in HOSTS:
            self.host_vars[h].update(vornsetup_trusted_keys=[key],
                                     vornsetup_require_signature=True)
        installed_key = os.path.join(upper, "vornsetup", "trusted.gpg.d", "author.gpg")

        with mock.patch.object(test_playbook, "ANSIBLE", wrapper):
            # Check mode: no key installed, and still the dry run trusts the
            # one the real run installs first.
            before = self.hosts_state()
            # (Every host is this machine: the key goes into one /etc, and
            # the first host to install it is the one that changes it.)
            doc = self.playbook("--check")
            self.assert_changed(doc, set(HOSTS), failed={"host3"})
            self.assertEqual(before, self.hosts_state())
            self.assertFalse(os.path.exists(installed_key), "check mode installs no key")

            doc = self.playbook()
            self.assert_changed(doc, set(HOSTS), failed={"host3"})
            st = os.stat(installed_key)
            self.assertEqual((0, 0o644), (st.st_uid, st.st_mode & 0o7777))
            with open(installed_key, "rb") as f:
                self.assertEqual(self.keys.keyring(AUTHOR), f.read())
            message = self.failure_message(doc, "host3")
            self.assertIsNotNone(message, self.last_output)
            self.assertRegex(message.split(" which ")[0] + " which",
                             r"^The signature (\S+)\.sha256\.asc of the distribution kit file \1 "
                             r"was made with the key %s, which$" % self.keys.fingerprints[STRANGER])
            self.assertIn("outcome signature-unknown-key", message)
            self.assertFalse(os.path.exists(self.template_dir("host3")), "nothing installed")
            for h in HOSTS:
                if h != "host3":
                    self.assertTrue(self.report(h)["kit"]["signature"]["good"], h)
                    self.assertTrue(os.path.isfile(os.path.join(self.template_dir(h), "forms",
                                                                "invoice.tpl")), h)
            # Everything in place: nothing to do, the key included; the
            # forgery still fails its host.
            self.assert_changed(self.playbook(), set(), failed={"host3"})
        self.assertFalse(os.path.exists("/etc/vornsetup/trusted.gpg.d/author.gpg"),
                         "the machine's own /etc untouched")


# The tests of test_playbook run there; these fixtures are taken over, not its tests.
for _name in dir(test_playbook.PlaybookTest):
    if _name.startswith("test_"):
        setattr(SignedPlaybookTest, _name, None)

if __name__ == "__main__":
    unittest.main()
