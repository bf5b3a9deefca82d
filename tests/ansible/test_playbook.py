# The example playbook of deploy/ansible run with the real ansible-playbook
# against five local hosts (connection local), each with its own home
# directory, temporary directory and template directory, in parallel forks.
# What these add to the runs over ssh (test_playbook_ssh.py): root as the
# connecting user, becoming the desktop user through su, an installer and a
# kit already on the host (vornsetup_source host), and root's refusal of a
# user's tree.
# Run as root, the hosts install as the test user "vornfleet" (become), as the
# role is meant to be used; the user is made before the suite by
# tests/support/make_test_users.sh (the ctest fixture "test_users"), and these
# tests only look it up. Run as anyone else, the hosts install as that user. What
# each host did is read from ansible-playbook's own screen output (the
# recap's per-host figures and each host's failure line), and checked on disk.
import json
import os
import pwd
import re
import shutil
import subprocess
import unittest

import playbook_output
from harness import T2010, T2020, PrivateDirsTest, snapshot

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOK_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "deploy", "ansible"))
PLAYBOOK = os.path.join(PLAYBOOK_DIR, "playbook.yml")
ANSIBLE = shutil.which("ansible-playbook")
TEST_USER = "vornfleet"
HOSTS = ["host%d" % i for i in range(1, 6)]
KIT = {"forms/invoice.tpl": "invoice", "forms/receipt.tpl": "receipt",
       "reports/monthly.tpl": "monthly"}


def is_root():
    return os.geteuid() == 0


def test_user():
    """The unprivileged user of the root runs, made before the suite, never here."""
    try:
        return pwd.getpwnam(TEST_USER)
    except KeyError:
        raise AssertionError("there is no user %s: run tests/support/make_test_users.sh as root "
                             "first (ctest runs it as the fixture test_users)" % TEST_USER)


def chown_tree(path, uid, gid):
    os.chown(path, uid, gid)
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), uid, gid)


class PlaybookTest(PrivateDirsTest):
    root_prefix = "vorn-ansible-"

    def setUp(self):
        if ANSIBLE is None:
            self.skipTest("ansible-playbook is not installed (tools/install_deps.sh installs it)")
        super().setUp()
        os.chmod(self.root, 0o755)  # the test user must reach its hosts' directories
        self.user = test_user() if is_root() else None
        self.hostdirs = {h: os.path.join(self.root, "hosts", h) for h in HOSTS}
        for d in self.hostdirs.values():
            for sub in ("home", "tmp", "stage"):
                os.makedirs(os.path.join(d, sub))
        self.remote_tmp = {h: os.path.join(self.root, "ansible-remote", h) for h in HOSTS}
        for d in self.remote_tmp.values():
            os.makedirs(d)
        if self.user:
            for top in ("hosts", "ansible-remote"):
                chown_tree(os.path.join(self.root, top), self.user.pw_uid, self.user.pw_gid)
            # Root, the connecting user, stages: the staging directory is
            # root's (the role refuses one that another user could swap the
            # copies in).
            for d in self.hostdirs.values():
                os.chown(os.path.join(d, "stage"), 0, 0)
        self.kit = self.make_kit({n: (c, T2010) for n, c in KIT.items()})
        self.host_vars = {h: {} for h in HOSTS}

    # ---- the run -----------------------------------------------------------------

    def template_dir(self, host):
        return os.path.join(self.hostdirs[host], "home", "templates")

    def write_inventory(self):
        hosts = {}
        for h in HOSTS:
            d = self.hostdirs[h]
            v = {
                "ansible_connection": "local",
                "ansible_python_interpreter": "/usr/bin/python3",
                "vornsetup_stage_dir": os.path.join(d, "stage"),
                # Each host its own remote temporary directory, owned by the
                # user its modules run as: one shared by a root host and the
                # test user's hosts is made 0700 by whichever comes first, and
                # the others cannot make their module directories in it.
                "ansible_remote_tmp": self.remote_tmp[h],
                "vornsetup_template_dir": self.template_dir(h),
                "vornsetup_environment": {"HOME": os.path.join(d, "home"),
                                          "TMPDIR": os.path.join(d, "tmp"),
                                          "LANG": "C.UTF-8"},
            }
            if self.user:
                v.update(vornsetup_user=TEST_USER, vornsetup_become_method="su")
            v.update(self.host_vars[h])
            hosts[h] = v
        inventory = {"all": {"children": {"desktops": {
            "hosts": hosts,
            "vars": {"vornsetup_installer_src": self.exe, "vornsetup_kit_src": self.kit,
                     "vornsetup_language": "en"}}}}}
        path = os.path.join(self.root, "inventory.json")
        with open(path, "w") as f:
            json.dump(inventory, f)
        return path

    def playbook(self, *extra):
        """Runs the example playbook; returns its output (the default callback's)."""
        env = dict(os.environ)
        env.update({
            # Ansible refuses to run under a locale whose encoding is not UTF-8.
            "LC_ALL": "C.UTF-8",
            "ANSIBLE_STDOUT_CALLBACK": "default",
            "ANSIBLE_CALLBACK_RESULT_FORMAT": "json",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.root, "ansible-local"),
            "ANSIBLE_HOME": os.path.join(self.root, "ansible-home"),
        })
        cmd = [ANSIBLE, "-i", self.write_inventory(), PLAYBOOK, "--forks", str(len(HOSTS))]
        cmd += list(extra)
        proc = subprocess.run(cmd, env=env, cwd=self.root, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=600)
        self.last_output = proc.stdout.decode(errors="replace")
        return self.last_output

    def stats(self, output):
        """The recap's figures by host, for every host of the inventory."""
        stats = playbook_output.recap(output)
        self.assertEqual(sorted(HOSTS), sorted(stats), output)
        return stats

    def failure_message(self, output, host):
        return playbook_output.failure_message(output, host)

    def assert_outcome(self, output, changed, failed=()):
        stats = self.stats(output)
        for h in HOSTS:
            with self.subTest(host=h):
                if h in failed:
                    self.assertEqual(1, stats[h]["failed"], self.last_output)
                else:
                    self.assertEqual(0, stats[h]["failed"], self.last_output)
                    self.assertEqual(0, stats[h]["unreachable"], self.last_output)
                    self.assertEqual(1 if changed else 0, stats[h]["changed"], self.last_output)

    def hosts_state(self):
        """Everything of every host: home (templates, launcher file, state), tmp, stage."""
        return {h: snapshot(self.hostdirs[h]) for h in HOSTS}

    # ---- the tests ---------------------------------------------------------------

    def place_on_host(self, host):
        """The installer and the kit already on the host, in two directories of their own:
        the role copies nothing and runs the installer with usecwd in the kit's directory."""
        d = self.hostdirs[host]
        installer = os.path.join(d, "opt", "vornsetup")
        kit = os.path.join(d, "dist", "vornx8.efd")
        # The kit comes with its digest, as vornkit pack writes it.
        for path, src in ((installer, self.exe), (kit, self.kit), (kit + ".sha256", self.kit + ".sha256")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy2(src, path)
            if self.user:
                chown_tree(os.path.dirname(path), self.user.pw_uid, self.user.pw_gid)
        self.host_vars[host] = {"vornsetup_source": "host", "vornsetup_installer_src": "",
                                "vornsetup_kit_src": "", "vornsetup_installer": installer,
                                "vornsetup_kit": kit}
        return kit

    def test_install_on_five_hosts_then_nothing_to_do_then_check_sees_a_newer_kit(self):
        placed_kit = self.place_on_host("host5")
        doc = self.playbook()
        self.assert_outcome(doc, changed=True)
        for h in HOSTS:
            with self.subTest(host=h):
                for name, content in KIT.items():
                    with open(os.path.join(self.template_dir(h), name)) as f:
                        self.assertEqual(content, f.read())
                cfg = os.path.join(self.hostdirs[h], "home", ".Vorn", "vornstart", "vornstart.cfg")
                with open(cfg, "rb") as f:
                    self.assertIn(self.template_dir(h).encode(), f.read())
                if self.user:
                    st = os.stat(os.path.join(self.template_dir(h), "forms", "invoice.tpl"))
                    self.assertEqual(self.user.pw_uid, st.st_uid, "installed as the user")

        self.assert_outcome(self.playbook(), changed=False)

        # A newer kit on the controller: the dry run sees the change on every
        # host and leaves every host exactly as it was, staged kit included.
        self.make_kit({n: (c + " 2", T2020) for n, c in KIT.items()}, dest=self.kit)
        shutil.copy2(self.kit, placed_kit)
        shutil.copy2(self.kit + ".sha256", placed_kit + ".sha256")
        before = self.hosts_state()
        self.assert_outcome(self.playbook("--check"), changed=True)
        self.assertEqual(before, self.hosts_state())
        self.assertEqual([], os.listdir(os.path.join(self.hostdirs["host5"], "stage")),
                         "nothing staged for a host that has its installer")

    def test_a_host_that_cannot_write_fails_with_the_installers_message(self):
        blocked = "host3"
        os.makedirs(self.template_dir(blocked))
        if self.user:
            os.chown(self.template_dir(blocked), self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.template_dir(blocked), 0o555)
        self.host_vars[blocked] = {"vornsetup_language": "de"}
        doc = self.playbook()
        self.assert_outcome(doc, changed=True, failed={blocked})
        message = self.failure_message(doc, blocked)
        self.assertIsNotNone(message, self.last_output)
        self.assertTrue(message.startswith("Installationsfehler"), message)  # in its language
        self.assertEqual([], os.listdir(self.template_dir(blocked)))
        for h in HOSTS:
            if h != blocked:
                self.assertTrue(os.path.isfile(os.path.join(self.template_dir(h), "forms",
                                                            "invoice.tpl")))

    def test_a_host_whose_launcher_file_cannot_record_the_directory_fails_saying_so(self):
        # Exit status 7: the templates are installed, the launcher does not know
        # them; the host fails with the installer's words, the others succeed.
        blocked = "host4"
        launcher = os.path.join(self.hostdirs[blocked], "home", ".Vorn", "vornstart",
                                "vornstart.cfg")
        os.makedirs(launcher)  # a directory where the file goes
        if self.user:
            chown_tree(os.path.join(self.hostdirs[blocked], "home", ".Vorn"), self.user.pw_uid,
                       self.user.pw_gid)
        doc = self.playbook()
        self.assert_outcome(doc, changed=True, failed={blocked})
        # Its files were installed: the host changed, though it failed.
        self.assertEqual(1, self.stats(doc)[blocked]["changed"], self.last_output)
        message = self.failure_message(doc, blocked)
        self.assertIsNotNone(message, self.last_output)
        self.assertTrue(message.startswith(
            "installed, but the launcher does not know the directory: The launcher does not know "
            "the template directory: " + launcher), message)
        self.assertTrue(os.path.isfile(os.path.join(self.template_dir(blocked), "forms",
                                                    "invoice.tpl")))

    def test_a_kit_changed_on_the_way_fails_its_host_and_a_stale_digest_goes(self):
        self.assertTrue(os.path.isfile(self.kit + ".sha256"), "vornkit pack writes the digest")
        # host2's kit has one bit changed on the way, its digest is the published one.
        changed = os.path.join(self.root, "changed", "vornx8.efd")
        os.makedirs(os.path.dirname(changed))
        with open(self.kit, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x08
        with open(changed, "wb") as f:
            f.write(data)
        shutil.copy2(self.kit + ".sha256", changed + ".sha256")
        self.host_vars["host2"] = {"vornsetup_kit_src": changed}
        # host4's kit comes without a digest, and one of an earlier kit lies in
        # the staging directory: each kit is staged in a directory of its own
        # (named after its SHA-256), so that one is beside no kit the installer runs.
        plain = os.path.join(self.root, "plain", "vornx8.efd")
        os.makedirs(os.path.dirname(plain))
        shutil.copy2(self.kit, plain)
        stale = os.path.join(self.hostdirs["host4"], "stage", "vornx8.efd.sha256")
        with open(stale, "w") as f:
            f.write("0" * 64 + "  vornx8.efd\n")
        if self.user:
            os.chown(stale, self.user.pw_uid, self.user.pw_gid)
        # Without a digest it installs only where none is required ("false",
        # as an INI inventory or -e gives it, is false).
        self.host_vars["host4"] = {"vornsetup_kit_src": plain, "vornsetup_require_digest": "false"}

        # host5 has its installer and a kit without a digest: the required
        # digest is required there too, by the installer.
        os.remove(self.place_on_host("host5") + ".sha256")

        doc = self.playbook()
        self.assert_outcome(doc, changed=True, failed={"host2", "host5"})
        self.assertIn("(vornsetup exit status 2, outcome digest-missing", self.failure_message(doc, "host5"))
        self.assertIn("Nothing was changed on the host.", self.failure_message(doc, "host5"))
        self.assertFalse(os.path.exists(self.template_dir("host5")))
        message = self.failure_message(doc, "host2")
        self.assertIsNotNone(message, self.last_output)
        staged = re.escape(os.path.join(self.hostdirs["host2"], "stage")) + r"/[0-9a-f]{16}-[0-9a-f]{16}/vornx8\.efd"
        self.assertRegex(message.split(":")[0], r"^The distribution kit file (%s) does not match "
                         r"its digest \1\.sha256$" % staged)
        self.assertFalse(os.path.exists(self.template_dir("host2")), "nothing installed")
        for h in HOSTS:
            if h not in ("host2", "host5"):
                self.assertTrue(os.path.isfile(os.path.join(self.template_dir(h), "forms",
                                                            "invoice.tpl")), h)

    def test_ansible_doc_shows_every_variable_of_the_role_with_its_default(self):
        doc = shutil.which("ansible-doc")
        if doc is None:
            self.skipTest("ansible-doc is not installed (tools/install_deps.sh installs it)")
        env = dict(os.environ, LC_ALL="C.UTF-8", ANSIBLE_HOME=os.path.join(self.root, "ansible-home"))
        proc = subprocess.run([doc, "-t", "role", "-r", os.path.join(PLAYBOOK_DIR, "roles"), "--json",
                               "vornsetup"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)
        self.assertEqual(0, proc.returncode, proc.stderr)
        options = json.loads(proc.stdout)["vornsetup"]["entry_points"]["main"]["options"]
        import yaml  # ansible-core's own dependency
        with open(os.path.join(PLAYBOOK_DIR, "roles", "vornsetup", "defaults", "main.yml")) as f:
            defaults = yaml.safe_load(f)
        self.assertEqual(sorted(defaults), sorted(k for k in options if k != "vornsetup_serial"))
        for name, value in defaults.items():
            with self.subTest(variable=name):
                self.assertEqual(value, options[name].get("default"))
                self.assertTrue(options[name].get("description"))

    @unittest.skipUnless(is_root(), "needs root and a test user")
    def test_root_is_refused_a_users_tree_that_links_outside_and_writes_nothing_there(self):
        # The user's template directory holds "forms", a link to a directory
        # of root's. Root installing there would create forms/*.tpl in it.
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        victim = "host2"
        tree = self.template_dir(victim)
        os.makedirs(tree)
        os.symlink(outside, os.path.join(tree, "forms"))
        chown_tree(tree, self.user.pw_uid, self.user.pw_gid)
        # host2 connects as root and installs as root: no become.
        self.host_vars[victim] = {"vornsetup_user": ""}
        home = os.path.join(self.hostdirs[victim], "home")
        root_home_before = snapshot(home)
        doc = self.playbook()
        self.assert_outcome(doc, changed=True, failed={victim})
        message = self.failure_message(doc, victim)
        self.assertIsNotNone(message, self.last_output)
        self.assertIn(TEST_USER, message)
        self.assertIn(tree, message)
        self.assertEqual([], os.listdir(outside))
        self.assertEqual(root_home_before, snapshot(home), "nothing written, not even the launcher file")


if __name__ == "__main__":
    unittest.main()
