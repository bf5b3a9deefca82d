# The example playbook of deploy/ansible run as an administrator runs it: the
# real ansible-playbook over real ssh to 127.0.0.1, to an sshd of the test's
# own (its own port, host key, key files and config, started and stopped by
# the test), on a host without the "acl" package. Five hosts: host1 to host3
# log in as the administrator "vornadmin", who becomes the desktop user
# vorndesk1 to vorndesk3 through sudo; host4 and host5 log in as vorndesk4 and
# vorndesk5 themselves. The users and their sudo rule are made before the
# suite by tests/support/make_test_users.sh (the ctest fixture test_users);
# each host has its own home, temporary, staging and Ansible directories in
# the test's work directory. What each host did is read from ansible-playbook's
# screen output (the recap, the tasks' per-host lines, the summary and the
# table) and from the reports it saved, and checked on disk.
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import threading
import unittest

import playbook_output
from harness import T2010, T2020, WAIT, PrivateDirsTest, process_state, snapshot, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOK = os.path.normpath(os.path.join(HERE, "..", "..", "deploy", "ansible", "playbook.yml"))
ANSIBLE = shutil.which("ansible-playbook")
SSHD = "/usr/sbin/sshd"
ADMIN = "vornadmin"
HOSTS = ["host%d" % i for i in range(1, 6)]
DESKTOP = {h: "vorndesk%d" % i for i, h in enumerate(HOSTS, 1)}
BECOME = {"host1", "host2", "host3"}  # the administrator's hosts
KIT = {"forms/invoice.tpl": "invoice", "forms/receipt.tpl": "receipt",
       "reports/monthly.tpl": "monthly"}
RUN_TASK = "Run the installer as "
RANK = {"skipping": 0, "ok": 1, "changed": 2, "failed": 3, "fatal": 3}


def user(name):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        raise AssertionError("there is no user %s: run tests/support/make_test_users.sh as root "
                             "first (ctest runs it as the fixture test_users)" % name)


def chown_tree(path, pw):
    for dirpath, dirnames, filenames in os.walk(path):
        os.lchown(dirpath, pw.pw_uid, pw.pw_gid)
        for name in filenames:
            os.lchown(os.path.join(dirpath, name), pw.pw_uid, pw.pw_gid)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    out = []
    todo = [pid]
    while todo:
        for c in children(todo.pop()):
            out.append(c)
            todo.append(c)
    return out


def parent(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def program_of(pid):
    """The name of the program the process runs; None once it has gone (a helper of the
    connection may end while the test looks)."""
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return None


def environ_has(pid, entry):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return entry.encode() in f.read().split(b"\0")
    except OSError:
        return False


@unittest.skipUnless(os.geteuid() == 0, "needs root: an sshd that lets several users log in")
class SshPlaybookTest(PrivateDirsTest):
    root_prefix = "vorn-ssh-"

    # ---- the machine: users, sshd, hosts ----------------------------------------

    def setUp(self):
        if ANSIBLE is None:
            self.skipTest("ansible-playbook is not installed (tools/install_deps.sh installs it)")
        if not os.path.exists(SSHD):
            self.skipTest("openssh-server is not installed (tools/install_deps.sh installs it)")
        super().setUp()
        os.chmod(self.root, 0o755)
        self.admin = user(ADMIN)
        self.users = {h: user(DESKTOP[h]) for h in HOSTS}
        self.hostdirs = {h: os.path.join(self.root, "hosts", h) for h in HOSTS}
        for h, d in self.hostdirs.items():
            for sub in ("home", "tmp", "ansible-tmp", "stage"):
                os.makedirs(os.path.join(d, sub))
            chown_tree(d, self.users[h])
            if h in BECOME:  # the administrator copies and keeps Ansible's files there
                for sub in ("ansible-tmp", "stage"):
                    os.chown(os.path.join(d, sub), self.admin.pw_uid, self.admin.pw_gid)
        self.kit = self.make_kit({n: (c, T2010) for n, c in KIT.items()})
        self.host_vars = {h: {} for h in HOSTS}
        self.report_dir = os.path.join(self.root, "reports")
        self.sshd = None
        self.start_sshd()

    def start_sshd(self):
        d = os.path.join(self.root, "sshd")
        os.makedirs(os.path.join(d, "keys"))
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, key)],
                           check=True)
        with open(os.path.join(d, "client_key.pub")) as f:
            public = f.read()
        for name in [ADMIN, "root"] + list(DESKTOP.values()):
            with open(os.path.join(d, "keys", name), "w") as f:
                f.write(public)
        self.client_key = os.path.join(d, "client_key")
        self.port = free_port()
        config = os.path.join(d, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port, "ListenAddress 127.0.0.1",
                "HostKey %s" % os.path.join(d, "host_key"),
                "PidFile none",
                "AuthorizedKeysFile %s/keys/%%u" % d,
                # The key files lie below /tmp, which StrictModes refuses
                # whatever their own modes; they are root's, 0644.
                "StrictModes no",
                "Subsystem sftp internal-sftp",
                "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password", "LogLevel VERBOSE", "",
            ]))
        self.sshd_log = os.path.join(d, "sshd.log")
        log = open(self.sshd_log, "wb")
        self.sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        log.close()

        def listening():
            if self.sshd.poll() is not None:
                raise AssertionError("sshd ended: %s" % open(self.sshd_log).read())
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_until(listening, WAIT, "the test's sshd on port %d" % self.port)

    def stop_processes(self):
        if self.sshd is not None and self.sshd.poll() is None:
            self.sshd.terminate()
            self.sshd.wait()
        self.release_gates()

    def keep_evidence(self):
        with open(os.path.join(self.root, "last_output.txt"), "w") as f:
            f.write(getattr(self, "last_output", ""))

    def logins_seen(self):
        with open(self.sshd_log, errors="replace") as f:
            return len(re.findall(r"^Accepted publickey for ", f.read(), re.M))

    # ---- the run -----------------------------------------------------------------

    def template_dir(self, host):
        return os.path.join(self.hostdirs[host], "home", "templates")

    def write_inventory(self):
        hosts = {}
        for h in HOSTS:
            d = self.hostdirs[h]
            v = {
                "ansible_host": "127.0.0.1",
                "ansible_port": self.port,
                "ansible_user": ADMIN if h in BECOME else DESKTOP[h],
                "ansible_ssh_private_key_file": self.client_key,
                "ansible_python_interpreter": "/usr/bin/python3",
                "ansible_remote_tmp": os.path.join(d, "ansible-tmp"),
                "vornsetup_stage_dir": os.path.join(d, "stage"),
                "vornsetup_template_dir": self.template_dir(h),
                "vornsetup_report_dir": self.report_dir,
                "vornsetup_environment": {"HOME": os.path.join(d, "home"),
                                          "TMPDIR": os.path.join(d, "tmp"), "LANG": "C.UTF-8"},
            }
            if h in BECOME:
                v["vornsetup_user"] = DESKTOP[h]
            v.update(self.host_vars[h])
            hosts[h] = v
        inventory = {"all": {"children": {"desktops": {
            "hosts": hosts,
            "vars": {"vornsetup_source": "controller", "vornsetup_installer_src": self.exe,
                     "vornsetup_kit_src": self.kit}}}}}
        path = os.path.join(self.root, "inventory.json")
        with open(path, "w") as f:
            json.dump(inventory, f)
        return path

    def ansible_env(self):
        env = dict(os.environ)
        env.update({
            "LC_ALL": "C.UTF-8",  # Ansible refuses a locale whose encoding is not UTF-8
            "ANSIBLE_STDOUT_CALLBACK": "default",
            "ANSIBLE_CALLBACK_RESULT_FORMAT": "json",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.root, "ansible-local"),
            "ANSIBLE_HOME": os.path.join(self.root, "ansible-home"),
            "ANSIBLE_HOST_KEY_CHECKING": "0",
            # One connection per task, none kept open after the run: the
            # test's sshd goes with the test.
            "ANSIBLE_SSH_ARGS": "-o ControlMaster=no -o ControlPath=none "
                                "-o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no",
        })
        env.pop("ANSIBLE_PIPELINING", None)  # the role must not need it from outside
        return env

    def command(self, *extra):
        return [ANSIBLE, "-i", self.write_inventory(), PLAYBOOK, "--forks", str(len(HOSTS))] + list(extra)

    def playbook(self, *extra):
        proc = subprocess.run(self.command(*extra), env=self.ansible_env(), cwd=self.root,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        self.last_output = proc.stdout.decode(errors="replace")
        return self.last_output

    def playbook_in_background(self, *extra):
        out = open(os.path.join(self.root, "background.out"), "wb")
        proc = subprocess.Popen(self.command(*extra), env=self.ansible_env(), cwd=self.root,
                                stdout=out, stderr=subprocess.STDOUT)
        out.close()
        return proc

    def background_output(self, proc):
        proc.wait(timeout=600)
        with open(os.path.join(self.root, "background.out"), errors="replace") as f:
            self.last_output = f.read()
        return self.last_output

    # ---- reading the output ------------------------------------------------------

    def stats(self, output):
        """The recap's figures by host, for every host of the inventory."""
        stats = playbook_output.recap(output)
        self.assertEqual(sorted(HOSTS), sorted(stats), output)
        return stats

    def task_lines(self, output, task):
        """{host: status} of the task whose name starts with `task`: ok, changed, fatal..."""
        got = {}
        for block in re.split(r"^TASK \[", output, flags=re.M)[1:]:
            name = block.split("]", 1)[0]
            if not name.split(" : ", 1)[-1].startswith(task):
                continue
            for m in re.finditer(r"^(ok|changed|skipping|fatal|failed): \[(host\d+)\]", block, re.M):
                # A loop has a line per item: the host's status is its weightiest.
                if RANK[m.group(1)] >= RANK[got.get(m.group(2), "skipping")]:
                    got[m.group(2)] = m.group(1)
        return got

    def failure_message(self, output, host):
        return playbook_output.failure_message(output, host)

    def summaries(self, output):
        """The summary lines of each host (the "Sum up the run" task)."""
        got = {}
        for block in re.split(r"^TASK \[", output, flags=re.M)[1:]:
            if not block.startswith("vornsetup : Sum up the run"):
                continue
            for m in re.finditer(r"^ok: \[(host\d+)\] => (\{.*?^\})$", block, re.M | re.S):
                got[m.group(1)] = json.loads(m.group(2))["msg"].splitlines()
        return got

    def table(self, output):
        """The table's rows by host (the run-once task at the end)."""
        m = re.search(r"^TASK \[vornsetup : Every host of the run\].*?^ok: \[host\d+\] => (\{.*?^\})$",
                      output, re.M | re.S)
        self.assertIsNotNone(m, output)
        rows = json.loads(m.group(1))["msg"]
        self.assertTrue(rows[0].startswith("host "), rows)
        return {r.split()[0]: r for r in rows[1:]}

    def assert_run_task(self, output, want):
        """The installer's own task: `want` is a status for every host, or a dict by host."""
        want = want if isinstance(want, dict) else {h: want for h in HOSTS}
        self.assertEqual(want, self.task_lines(output, RUN_TASK), output)

    def failed_lines(self, output):
        """{host: "fatal"} of the hosts the role failed. Each failed host is printed once, by
        the role's own message: no raw dump of the installer's result before it, no message
        said twice."""
        failed = {h: s for h, s in self.task_lines(output, "Say what happened on the host").items()
                  if s != "skipping"}
        for h in failed:
            self.assertEqual(1, len(re.findall(r"^(fatal|failed): \[%s\]" % h, output, re.M)), output)
            message = self.failure_message(output, h)
            self.assertEqual(1, output.count(message.split(".")[0]), output)
        return failed

    def hosts_state(self):
        return {h: snapshot(self.hostdirs[h]) for h in HOSTS}

    # ---- the gate: an installer held half way -------------------------------------

    def gate(self, host):
        """Holds the installer of `host` at its gate (vornsetup-seams' hold point) once it has
        replaced a file, with files after it; returns the file that appears when it holds."""
        home = os.path.join(self.hostdirs[host], "home")
        self.gate_waiting = os.path.join(home, "gate-waiting")
        self.gate_release = os.path.join(home, "gate-release")
        env = dict(self.host_vars[host].get("vornsetup_environment", {}))
        env.update({"HOME": home, "TMPDIR": os.path.join(self.hostdirs[host], "tmp"),
                    "LANG": "C.UTF-8", "VORNSEAM_HOLD_DIR": "x-gate",
                    "VORNSEAM_HOLD_WAITING": self.gate_waiting,
                    "VORNSEAM_HOLD_RELEASE": self.gate_release})
        self.host_vars[host]["vornsetup_environment"] = env
        files = {n: (c, T2010) for n, c in KIT.items()}
        files["x-gate/x.tpl"] = ("behind the gate", T2010)
        for i in range(20):
            files["y-after/%02d.tpl" % i] = ("after the gate %d" % i, T2010)
        self.make_kit(files, dest=self.kit)
        return self.gate_waiting

    def release_gates(self):
        if getattr(self, "gate_release", None) and os.path.isdir(os.path.dirname(self.gate_release)):
            open(self.gate_release, "w").close()

    def held_installer(self):
        """The pid of the installer that waits at the gate."""
        entry = "VORNSEAM_HOLD_WAITING=" + self.gate_waiting
        found = [p for p in descendants(self.sshd.pid) if environ_has(p, entry)
                 and program_of(p) == "vornsetup"]
        self.assertEqual(1, len(found), found)
        return found[0]

    # ---- the tests ---------------------------------------------------------------

    def test_first_run_changes_second_does_not_check_copies_nothing_then_sees_a_newer_kit(self):
        # Hosts 1, 2 and 4 keep what was staged; 3 and 5 remove it (the default).
        for h in ("host1", "host2", "host4"):
            self.host_vars[h]["vornsetup_remove_staged"] = False
        out = self.playbook()
        self.assert_run_task(out, "changed")
        stats = self.stats(out)
        for h in HOSTS:
            with self.subTest(host=h):
                self.assertEqual(0, stats[h]["failed"] + stats[h]["unreachable"], out)
                for name, content in KIT.items():
                    path = os.path.join(self.template_dir(h), name)
                    with open(path) as f:
                        self.assertEqual(content, f.read())
                    self.assertEqual(self.users[h].pw_uid, os.stat(path).st_uid, "as the desktop user")
                cfg = os.path.join(self.hostdirs[h], "home", ".Vorn", "vornstart", "vornstart.cfg")
                with open(cfg, "rb") as f:
                    self.assertIn(self.template_dir(h).encode(), f.read())
                staged = os.listdir(os.path.join(self.hostdirs[h], "stage"))
                if h in ("host3", "host5"):
                    self.assertEqual([], staged, "removed after the success")
                else:
                    self.assertEqual(1, len(staged), staged)
                    # The kit's digest, which vornkit pack writes beside it, goes with it.
                    self.assertEqual(["vornsetup", "vornx8.efd", "vornx8.efd.sha256"], sorted(os.listdir(
                        os.path.join(self.hostdirs[h], "stage", staged[0]))))
        # The summary names the kit and the counts; the reports are on the controller.
        with open(self.kit, "rb") as f:
            import hashlib
            sha = hashlib.sha256(f.read()).hexdigest()
        summaries = self.summaries(out)
        table = self.table(out)
        for h in HOSTS:
            with self.subTest(host=h):
                self.assertIn("installed into %s/: 3 installed, 0 replaced, 0 left as they were"
                              % self.template_dir(h), summaries[h])
                kit_line = [l for l in summaries[h] if l.startswith("kit: ")]
                self.assertEqual(1, len(kit_line), summaries[h])
                self.assertIn("%d bytes" % os.path.getsize(self.kit), kit_line[0])
                self.assertIn("SHA-256 " + sha, kit_line[0])
                with open(os.path.join(self.report_dir, h + ".json")) as f:
                    report = json.load(f)
                self.assertEqual(("installed", True, 3), (report["outcome"], report["changed"],
                                                          report["counts"]["installed"]))
                self.assertEqual(["installed", "3", "0", "0", sha[:12]], table[h].split()[1:])

        out = self.playbook()
        self.assert_run_task(out, "ok")
        for h, s in self.stats(out).items():
            self.assertEqual((0, 0, 0), (s["changed"], s["failed"], s["unreachable"]), (h, out))

        # Check mode with the kit staged: the dry run runs from there, and
        # nothing is copied (no directory of its own, no copy task).
        before = self.hosts_state()
        out = self.playbook("--check")
        self.assert_run_task(out, "ok")
        made = self.task_lines(out, "Make a staging directory of the dry run's own")
        for h in ("host1", "host2", "host4"):
            self.assertEqual("skipping", made.get(h, "skipping"), out)
        for h in ("host3", "host5"):
            self.assertEqual("ok", made.get(h), out)
        self.assertEqual(before, self.hosts_state())

        # A newer kit on the controller: the dry run sees the change on every
        # host, shows the plan with --diff, and leaves every host as it was.
        self.make_kit({n: (c + " 2", T2020) for n, c in KIT.items()}, dest=self.kit)
        out = self.playbook("--check", "--diff")
        self.assert_run_task(out, "changed")
        self.assertEqual(before, self.hosts_state(), "check mode changed a host")
        for h in HOSTS:
            self.assertIn("+%s/forms/invoice.tpl  (from the kit)" % self.template_dir(h), out)
            self.assertIn("-%s/forms/invoice.tpl  (installed, older)" % self.template_dir(h), out)
        self.assertIn("dry run into %s/: would install 0, replace 3, leave 0 files; nothing was "
                      "changed" % self.template_dir("host1"), self.summaries(out)["host1"])

    def test_tags_stage_then_install_and_the_ad_hoc_one_liner_shows_the_change(self):
        # host5 leaves the template directory to the installer's proposal.
        self.host_vars["host5"]["vornsetup_template_dir"] = ""
        proposed = os.path.join(self.hostdirs["host5"], "home", ".vornx8", "Vorn", "vornx8", "tmplts")
        # Staging alone: every host has its copies, nothing is installed, and
        # the copies are a change (nothing removes them in this run).
        out = self.playbook("--tags", "vornsetup_stage")
        self.assertEqual({}, self.task_lines(out, RUN_TASK), out)
        copied = self.task_lines(out, "Copy the installer, the kit and its digest")
        self.assertEqual({h: "changed" for h in HOSTS}, copied, out)
        for h in HOSTS:
            self.assertFalse(os.path.exists(self.template_dir(h)))
            self.assertEqual(1, len(os.listdir(os.path.join(self.hostdirs[h], "stage"))))
        # The one-liner of the README, without a playbook: the installer's
        # own task shows the hosts it changed as CHANGED.
        inventory = self.write_inventory()
        env = self.ansible_env()
        env["ANSIBLE_ROLES_PATH"] = os.path.join(os.path.dirname(PLAYBOOK), "roles")
        proc = subprocess.run([shutil.which("ansible"), "desktops", "-i", inventory, "--forks", "5",
                               "-m", "ansible.builtin.include_role", "-a", "name=vornsetup"],
                              env=env, cwd=self.root, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=600)
        self.last_output = out = proc.stdout.decode(errors="replace")
        self.assertEqual(0, proc.returncode, out)
        changed = set(re.findall(r"^(host\d+) \| CHANGED \| rc=0 >>$", out, re.M))
        self.assertEqual(set(HOSTS), changed, out)
        for h in HOSTS:
            tree = proposed if h == "host5" else self.template_dir(h)
            self.assertTrue(os.path.isfile(os.path.join(tree, "forms", "invoice.tpl")))
            self.assertEqual([], os.listdir(os.path.join(self.hostdirs[h], "stage")),
                             "what was staged goes after the success")
        # The summary tells that the proposal decided, once, for that host.
        self.assertEqual(1, out.count("set vornsetup_template_dir, or an earlier installation "
                                      "elsewhere decides"), out)

    def test_a_misspelt_variable_or_a_half_set_source_fails_the_play_before_any_host_is_touched(self):
        cases = [
            (["-e", "vornsetup_langauge=de"], "Unknown variable vornsetup_langauge"),
            (["-e", "vornsetup_template_directory=/srv/t"], "Unknown variable vornsetup_template_directory"),
            (["-e", "vornsetup_kit_src=", "-e", "vornsetup_kitsrc=%s" % self.kit],
             "Unknown variable vornsetup_kitsrc"),
            (["-e", "vornsetup_kit_src="], "vornsetup_source is controller: set vornsetup_kit_src"),
            (["-e", "vornsetup_source=host"],
             "vornsetup_source is host: set vornsetup_installer and vornsetup_kit"),
            (["-e", "vornsetup_kit_src=%s/nowhere.efd" % self.root],
             "Not a file on the controller: %s/nowhere.efd" % self.root),
        ]
        before = self.hosts_state()
        for args, message in cases:
            with self.subTest(args=args):
                out = self.playbook(*args)
                stats = self.stats(out)
                for h in HOSTS:
                    self.assertEqual(1, stats[h]["failed"], out)
                    self.assertEqual(0, stats[h]["changed"], out)
                    failure = self.failure_message(out, h) or ""
                    self.assertIn(message, failure, out)
                    self.assertIn("Nothing was done on any host.", failure)
                self.assertNotIn("TASK [vornsetup : Run the installer", out)
        self.assertEqual(0, self.logins_seen(), "a host was logged in to")
        self.assertEqual(before, self.hosts_state())

    def test_an_unwritable_host_fails_with_the_installers_message_its_code_and_log(self):
        blocked = "host2"
        os.makedirs(self.template_dir(blocked))
        os.chown(self.template_dir(blocked), self.users[blocked].pw_uid, self.users[blocked].pw_gid)
        os.chmod(self.template_dir(blocked), 0o555)
        self.host_vars[blocked]["vornsetup_language"] = "de"
        out = self.playbook()
        # The installer's task says what changed (nothing: undone); the next
        # one fails the host, with one message.
        self.assert_run_task(out, {h: "ok" if h == blocked else "changed" for h in HOSTS})
        self.assertEqual({blocked: "fatal"}, self.failed_lines(out), out)
        stats = self.stats(out)
        self.assertEqual(1, stats[blocked]["failed"], out)
        message = self.failure_message(out, blocked)
        self.assertIsNotNone(message, out)
        self.assertTrue(message.startswith("Installationsfehler"), message)  # in its language
        self.assertRegex(message, r"vornsetup exit status 1, outcome failed, error \d+")
        self.assertIn("The installation was undone: the host's templates are as they were.", message)
        log = re.search(r"Log on the host: (\S+)\.$", message)
        self.assertIsNotNone(log, message)
        self.assertTrue(os.path.isfile(log.group(1)), log.group(1))
        self.assertEqual([], os.listdir(self.template_dir(blocked)))
        self.assertTrue(self.table(out)[blocked].split()[1].startswith("failed"))
        with open(os.path.join(self.report_dir, blocked + ".json")) as f:
            self.assertEqual("failed", json.load(f)["outcome"])

    def test_root_refuses_a_staging_directory_that_another_user_owns(self):
        # host3 connects as root and becomes vorndesk3; its staging directory
        # lies in a shared place where vorndesk2 made it first. Whoever owns
        # it could swap the installer between the copy and the run.
        victim = "host3"
        stage = os.path.join(self.hostdirs[victim], "stage")
        other = self.users["host2"]
        os.chown(stage, other.pw_uid, other.pw_gid)
        os.chmod(stage, 0o755)
        self.host_vars[victim]["ansible_user"] = "root"
        # The module run as vorndesk3 makes its temporary files below this
        # one: the user's own (the administrator's would refuse it).
        self.host_vars[victim]["ansible_remote_tmp"] = os.path.join(self.hostdirs[victim], "tmp")
        out = self.playbook()
        self.assert_run_task(out, {h: "changed" for h in HOSTS if h != victim})
        message = self.failure_message(out, victim)
        self.assertIsNotNone(message, out)
        self.assertIn("%s belongs to vorndesk2, not to the connecting user (root)" % stage, message)
        self.assertFalse(os.path.exists(self.template_dir(victim)))
        # Its own staging directory, root's: root stages, vorndesk3 installs.
        os.chown(stage, 0, 0)
        out = self.playbook()
        self.assertEqual("changed", self.task_lines(out, RUN_TASK)[victim], out)
        path = os.path.join(self.template_dir(victim), "forms", "invoice.tpl")
        self.assertEqual(self.users[victim].pw_uid, os.stat(path).st_uid)

    def test_a_killed_installer_fails_the_host_then_check_sees_the_recovery_then_the_run_makes_it(self):
        victim = "host2"
        waiting = self.gate(victim)
        # The old versions the killed run replaces, so that its undo has
        # something to put back.
        os.makedirs(os.path.join(self.template_dir(victim), "forms"))
        with open(os.path.join(self.template_dir(victim), "forms", "invoice.tpl"), "w") as f:
            f.write("the old invoice")
        os.utime(os.path.join(self.template_dir(victim), "forms", "invoice.tpl"), (T2010 - 10**6,) * 2)
        chown_tree(self.template_dir(victim), self.users[victim])
        proc = self.playbook_in_background()
        try:
            wait_until(lambda: os.path.exists(waiting) or proc.poll() is not None, WAIT,
                       "the installer at its gate")
            os.kill(self.held_installer(), signal.SIGKILL)
        finally:
            out = self.background_output(proc)
        os.remove(waiting)
        self.assert_run_task(out, {h: "ok" if h == victim else "changed" for h in HOSTS})
        self.assertEqual({victim: "fatal"}, self.failed_lines(out), out)
        message = self.failure_message(out, victim)
        self.assertIsNotNone(message, out)
        self.assertIn("The installer was killed by signal 9 on the host", message)
        self.assertIn("its next start undoes what it left", message)
        self.assertEqual("killed", self.table(out)[victim].split()[1])

        # Check mode: the pending recovery is shown, the plan is the real run's.
        self.release_gates()
        before = self.hosts_state()
        out = self.playbook("--check")
        self.assertEqual(before, self.hosts_state())
        lines = self.summaries(out)[victim]
        self.assertTrue(any(l.startswith("interrupted installation into %s: the real run undoes it "
                                         "first" % self.template_dir(victim)) for l in lines), lines)
        planned = [l for l in lines if l.startswith("dry run into ")]
        self.assertEqual(["dry run into %s/: would install 23, replace 1, leave 0 files; nothing "
                          "was changed" % self.template_dir(victim)], planned)

        out = self.playbook()
        self.assert_run_task(out, {h: "changed" if h == victim else "ok" for h in HOSTS})
        lines = self.summaries(out)[victim]
        self.assertIn("interrupted installation into %s: undone before this run"
                      % self.template_dir(victim), lines)
        self.assertIn("installed into %s/: 23 installed, 1 replaced, 0 left as they were"
                      % self.template_dir(victim), lines)
        with open(os.path.join(self.report_dir, victim + ".json")) as f:
            self.assertEqual("undone", json.load(f)["recoveries"][0]["result"])

    def test_a_connection_killed_mid_run_fails_the_host_saying_what_happened_there(self):
        victim = "host1"  # the administrator's connection, through sudo
        waiting = self.gate(victim)
        proc = self.playbook_in_background()
        try:
            wait_until(lambda: os.path.exists(waiting) or proc.poll() is not None, WAIT,
                       "the installer at its gate")
            installer = self.held_installer()
            # The connection's sshd processes, between the listener and the
            # installer: killed, the connection is gone as when a network
            # drops (the installer has no terminal, so nothing tells it).
            # The chain is read whole before anything is killed: one sshd
            # of a connection ends as soon as its partner is killed, and its
            # entry in /proc goes with it.
            chain = []
            pid = parent(installer)
            while pid not in (0, 1, self.sshd.pid):
                with open("/proc/%d/comm" % pid) as f:
                    chain.append((pid, f.read().strip()))
                pid = parent(pid)
            for pid, comm in chain:
                if comm == "sshd":
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        finally:
            out = self.background_output(proc)
        message = self.failure_message(out, victim)
        self.assertIsNotNone(message, out)
        self.assertIn("The connection to the host was lost while the installer ran", message)
        self.assertIn("Nothing stays half done", message)
        self.assertEqual(1, self.stats(out)[victim]["failed"], out)
        self.assertEqual("connection lost", " ".join(self.table(out)[victim].split()[1:3]))
        # The installer goes on without its caller; released, it completes,
        # and the next run finds the host installed.
        self.release_gates()
        wait_until(lambda: process_state(installer) in (None, "Z"), WAIT,
                   "the installer without its connection to end")
        os.remove(waiting)
        out = self.playbook()
        self.assertEqual("ok", self.task_lines(out, RUN_TASK)[victim], out)
        self.assertEqual(0, self.stats(out)[victim]["failed"], out)


if __name__ == "__main__":
    unittest.main()
