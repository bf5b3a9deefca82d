# Real OpenPGP keys for the end-to-end and playbook tests of signed kits, made by
# Debian's gpg in a GNUPGHOME of their own below /tmp (short: the agent's socket
# lives there): ed25519 signing keys without a passphrase, each exported as the
# binary keyring an administrator trusts. A test class makes them once
# (setUpClass) and closes them at its end, which also ends gpg's agent.
import os
import shutil
import subprocess
import tempfile

GPG = "/usr/bin/gpg"
GPGCONF = "/usr/bin/gpgconf"

AUTHOR = "Kit Author <author@example.org>"
STRANGER = "Stranger <stranger@example.org>"


class Keys:
    def __init__(self, *user_ids):
        self.dir = tempfile.mkdtemp(prefix="vg.", dir="/tmp")
        self.home = os.path.join(self.dir, "h")
        os.mkdir(self.home, 0o700)
        self.fingerprints = {}
        try:
            for uid in user_ids or (AUTHOR, STRANGER):
                self.gpg("--passphrase", "", "--quick-gen-key", uid, "ed25519", "sign", "1d")
                listed = self.gpg("--with-colons", "--list-keys", uid).decode()
                fpr = next(l for l in listed.splitlines() if l.startswith("fpr:"))
                self.fingerprints[uid] = fpr.split(":")[9]
        except BaseException:
            self.close()  # no agent and no directory stay behind a failure either
            raise

    def gpg(self, *args, data=None):
        return subprocess.run([GPG, "--homedir", self.home, "--batch", "--quiet"] + list(args),
                              input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              check=True, timeout=120).stdout

    def keyring(self, uid):
        """The binary keyring that trusts `uid`'s key (gpg --export)."""
        return self.gpg("--export", self.fingerprints[uid])

    def sign(self, uid, data):
        """An ASCII-armoured detached signature of `data` by `uid`'s key."""
        return self.gpg("--local-user", self.fingerprints[uid], "--armor", "--detach-sign",
                        "--output", "-", data=data)

    def close(self):
        subprocess.run([GPGCONF, "--homedir", self.home, "--kill", "all"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


class WithKeys:
    """Mixed into a test class before its TestCase: the author's and a stranger's keys,
    made once for the class (self.keys) and closed after its last test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keys = Keys(AUTHOR, STRANGER)

    @classmethod
    def tearDownClass(cls):
        cls.keys.close()
        super().tearDownClass()


def key_text(keys, uid):
    """The key as the installer's messages name it: fingerprint and user id."""
    return "%s (%s)" % (keys.fingerprints[uid], uid)
