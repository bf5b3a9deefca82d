# The example playbook of deploy/ansible run as an administrator runs it: the
# real ansible-playbook over real ssh to 127.0.0.1, to an sshd of the test's
# own (its own port, host key, key files and config, started and stopped by
# the test), on a host without the "acl" package. Five hosts: host1 to host3
# log in as the administrator "vornadmin", who becomes the desktop user
# vorndesk1 to vorndesk3 through sudo; host4 and host5 log in as vorndesk4 and
# vorndesk5 themselves. The users and their sudo rule are made before the
# suite by tests/support/make_test_users.sh (the ctest fixture test_users);
# each host has its own home, temporary, staging and Ansible directories in
# the test's work directory. The inventory is written as JSON, or as an
# administrator writes it, INI or YAML (whose booleans may come as strings).
# What each host did is read from ansible-playbook's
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
        self.group_vars = {}
        self.inventory_format = "json"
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
        group = {"vornsetup_source": "controller", "vornsetup_installer_src": self.exe,
                 "vornsetup_kit_src": self.kit}
        group.update(self.group_vars)
        if self.inventory_format == "ini":
            return self.write_ini(hosts, group)
        if self.inventory_format == "yaml":
            return self.write_yaml(hosts, group)
        inventory = {"all": {"children": {"desktops": {"hosts": hosts, "vars": group}}}}
        path = os.path.join(self.root, "inventory.json")
        with open(path, "w") as f:
            json.dump(inventory, f)
        return path

    def write_ini(self, hosts, group):
        """As an administrator writes one: host lines (whose values Ansible reads as Python
        literals, else as strings) and a [desktops:vars] section (strings: "false" is text)."""
        def value(v):
            return repr(v) if isinstance(v, dict) else str(v)
        lines = ["[desktops]"]
        for h, v in hosts.items():
            lines.append(" ".join([h] + ["%s=%s" % (k, json.dumps(value(x)) if " " in value(x) or
                                                    isinstance(x, dict) else value(x))
                                         for k, x in v.items()]))
        lines += ["", "[desktops:vars]"] + ["%s=%s" % (k, v) for k, v in group.items()]
        path = os.path.join(self.root, "inventory.ini")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def write_yaml(self, hosts, group):
        """A YAML inventory, block style; scalars in JSON's quoting (valid YAML), so a string
        given as "no" stays a string for the role's bool handling to read."""
        lines = ["all:", "  children:", "    desktops:", "      hosts:"]
        for h, v in hosts.items():
            lines.append("        %s:" % h)
            lines += ["          %s: %s" % (k, json.dumps(x)) for k, x in v.items()]
        lines.append("      vars:")
        lines += ["        %s: %s" % (k, json.dumps(x)) for k, x in group.items()]
        path = os.path.join(self.root, "inventory.yml")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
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
        the role's own message: no raw dump of the installer's result before it, and neither
        that message nor what ssh said of a lost connection is said twice."""
        failed = {h: s for h, s in self.task_lines(output, "Say what happened on the host").items()
                  if s != "skipping"}
        for h in failed:
            self.assertEqual(1, len(re.findall(r"^(fatal|failed): \[%s\]: FAILED!" % h, output, re.M)),
                             output)
            message = self.failure_message(output, h)
            self.assertEqual(1, output.count(message.split(".")[0]), output)
            for line in re.findall(r"^fatal: \[%s\]: UNREACHABLE! => (\{.*\})$" % h, output, re.M):
                said = json.dumps(json.loads(line)["msg"].strip().splitlines()[0])[1:-1]
                self.assertEqual(1, output.count(said), output)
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
        # host3's launcher file cannot record the directory (a directory
        # where the file goes): installed, exit status 7.
        unrecorded = "host3"
        launcher = os.path.join(self.hostdirs[unrecorded], "home", ".Vorn", "vornstart", "vornstart.cfg")
        os.makedirs(launcher)
        chown_tree(os.path.join(self.hostdirs[unrecorded], "home", ".Vorn"), self.users[unrecorded])
        out = self.playbook()
        # The installer's task says what changed (nothing: undone; host3's
        # files: installed); the next one fails the host, with one message.
        self.assert_run_task(out, {h: "ok" if h == blocked else "changed" for h in HOSTS})
        self.assertEqual({blocked: "fatal", unrecorded: "fatal"}, self.failed_lines(out), out)
        stats = self.stats(out)
        self.assertEqual((1, 1), (stats[unrecorded]["changed"], stats[unrecorded]["failed"]), out)
        self.assertTrue(self.failure_message(out, unrecorded).startswith(
            "installed, but the launcher does not know the directory"), out)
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
        # The administrator's host1 finds its staging directory taken the
        # same way: the role's own refusal, no traceback.
        admins = "host1"
        admins_stage = os.path.join(self.hostdirs[admins], "stage")
        os.chown(admins_stage, other.pw_uid, other.pw_gid)
        out = self.playbook()
        self.assert_run_task(out, {h: "changed" for h in HOSTS if h not in (victim, admins)})
        message = self.failure_message(out, victim)
        self.assertIsNotNone(message, out)
        self.assertIn("%s belongs to vorndesk2, not to the connecting user (root)" % stage, message)
        self.assertFalse(os.path.exists(self.template_dir(victim)))
        message = self.failure_message(out, admins) or ""
        self.assertIn("%s belongs to vorndesk2, not to the connecting user (%s)" % (admins_stage, ADMIN),
                      message, out)
        self.assertNotIn("Traceback", out)
        self.assertFalse(os.path.exists(self.template_dir(admins)))
        # Its own staging directory, root's: root stages, vorndesk3 installs.
        os.chown(stage, 0, 0)
        os.chown(admins_stage, self.admin.pw_uid, self.admin.pw_gid)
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
            # Another run meanwhile finds the directory held: it says so, and
            # nothing else (nothing of it started, so nothing was undone).
            held = self.playbook("--limit", victim, "-e", "vornsetup_remove_staged=0")
            os.kill(self.held_installer(), signal.SIGKILL)
        finally:
            out = self.background_output(proc)
        refusal = self.failure_message(held, victim) or ""
        self.assertIn("Another installation into %s is running" % self.template_dir(victim),
                      refusal, held)
        self.assertIn("Nothing was changed on the host.", refusal)
        self.assertNotIn("The installation was undone", refusal)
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
        out = self.playbook("--check", "--diff")
        self.assertEqual(before, self.hosts_state())
        self.assertIn("+%s/x-gate/x.tpl\n" % self.template_dir(victim), out)
        lines = self.summaries(out)[victim]
        self.assertTrue(any(l.startswith("interrupted installation into %s: the real run undoes it "
                                         "first" % self.template_dir(victim)) for l in lines), lines)
        self.assertTrue(self.table(out)[victim].split(None, 1)[1].startswith(
            "planned, would undo an interrupted installation first"), self.table(out))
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
        self.assertEqual({victim: "fatal"}, self.failed_lines(out), out)
        # The installer goes on without its caller; released, it completes
        # and writes its report on the host. The next run fetches it, says
        # what that run did, and finds the host installed.
        self.release_gates()
        wait_until(lambda: process_state(installer) in (None, "Z"), WAIT,
                   "the installer without its connection to end")
        os.remove(waiting)
        out = self.playbook()
        self.assertEqual("ok", self.task_lines(out, RUN_TASK)[victim], out)
        self.assertEqual(0, self.stats(out)[victim]["failed"], out)
        lost = [l for l in self.summaries(out)[victim] if l.startswith("an earlier run")]
        self.assertEqual(1, len(lost), out)
        self.assertTrue(lost[0].startswith("an earlier run, whose connection was lost, ended on the "
                                           "host: installed, 24 installed, 0 replaced"), lost)
        with open(os.path.join(self.report_dir, victim + ".lost.json")) as f:
            self.assertEqual(("installed", 24), (lambda r: (r["outcome"], r["counts"]["installed"]))(
                json.load(f)))
        with open(os.path.join(self.report_dir, victim + ".json")) as f:
            self.assertEqual(0, json.load(f)["counts"]["installed"], "this run's own report")
        # Fetched once: the run after says nothing of it.
        out = self.playbook()
        self.assertFalse([l for l in self.summaries(out)[victim] if l.startswith("an earlier run")], out)

    # ---- as administrators write playbooks ---------------------------------------

    def staged(self, host):
        return sorted(os.listdir(os.path.join(self.hostdirs[host], "stage")))

    def booleans_from_an_inventory(self, fmt):
        """Booleans as an INI or YAML inventory and -e give them (strings), staging private to
        the connecting user, one version kept at most, and staging removed after a failure."""
        self.inventory_format = fmt
        # "false" in [desktops:vars] is text; in YAML, quoted, too.
        self.group_vars["vornsetup_remove_staged"] = "false" if fmt == "ini" else "no"
        out = self.playbook()
        self.assert_run_task(out, "changed")
        for h in HOSTS:
            with self.subTest(host=h):
                keyed = self.staged(h)
                self.assertEqual(1, len(keyed), "kept: vornsetup_remove_staged is false")
                base = os.path.join(self.hostdirs[h], "stage")
                d = os.path.join(base, keyed[0])
                # Private to the connecting user; a user become may pass
                # through to a name only someone with the kit could know.
                want = (0o711, 0o755, 0o644) if h in BECOME else (0o700, 0o700, 0o600)
                got = tuple(os.stat(p).st_mode & 0o777
                            for p in (base, d, os.path.join(d, "vornx8.efd")))
                self.assertEqual(want, got)
                self.assertIn(" digest checked", [l for l in self.summaries(out)[h]
                                                  if l.startswith("kit: ")][0])
        first = {h: self.staged(h) for h in HOSTS}
        # A newer kit: the older version goes, one version stays.
        self.make_kit({n: (c + " 2", T2020) for n, c in KIT.items()}, dest=self.kit)
        out = self.playbook()
        self.assert_run_task(out, "changed")
        for h in HOSTS:
            self.assertEqual(1, len(self.staged(h)), h)
            self.assertNotEqual(first[h], self.staged(h), h)
        # -e gives strings too: removed again, after a failure as well.
        blocked = "host2"
        for sub in ("forms", "reports"):
            os.chmod(os.path.join(self.template_dir(blocked), sub), 0o555)
        self.make_kit({n: (c + " 3", T2020 + 60) for n, c in KIT.items()}, dest=self.kit)
        out = self.playbook("-e", "vornsetup_remove_staged=true")
        self.assertEqual({blocked: "fatal"}, self.failed_lines(out), out)
        for h in HOSTS:
            self.assertEqual([], self.staged(h), "removed after a success or a failure: %s" % h)

    def test_booleans_from_an_ini_inventory_and_private_staging_that_goes_after_failures(self):
        self.booleans_from_an_inventory("ini")

    def test_booleans_from_a_yaml_inventory_and_private_staging_that_goes_after_failures(self):
        self.booleans_from_an_inventory("yaml")

    def test_nothing_an_earlier_run_staged_is_used_and_a_required_digest_is_required(self):
        self.inventory_format = "ini"
        victim = "host2"
        # A kit whose digest does not match: the host fails, its staging stays.
        shutil.copy2(self.kit, os.path.join(self.root, "copy.efd"))
        bad = os.path.join(self.root, "bad", "vornx8.efd")
        os.makedirs(os.path.dirname(bad))
        shutil.copy2(self.kit, bad)
        with open(bad + ".sha256", "w") as f:
            f.write("0" * 64 + "  vornx8.efd\n")
        self.host_vars[victim].update(vornsetup_kit_src=bad, vornsetup_remove_staged="no")
        out = self.playbook("--limit", victim)
        self.assertIn("does not match its digest", self.failure_message(out, victim) or "", out)
        self.assertEqual(1, len(self.staged(victim)))
        # Given without its digest: refused before any host while a digest is required...
        os.remove(bad + ".sha256")
        before = self.hosts_state()
        out = self.playbook()
        self.assertIn("vornsetup_require_digest is true and the kit has no digest beside it",
                      self.failure_message(out, victim) or "", out)
        for h, st in self.stats(out).items():  # the play stops there, for every host
            self.assertEqual((1 if h == victim else 0, 0), (st["failed"], st["changed"]), out)
        self.assertNotIn("TASK [vornsetup : Run the installer", out)
        self.assertEqual(before, self.hosts_state())
        # ...and installed unchecked where it is not: the staged digest of
        # the failed run is not used, the summary says "no digest".
        self.host_vars[victim]["vornsetup_require_digest"] = "false"
        out = self.playbook("--limit", victim)
        self.assertEqual({victim: "changed"}, self.task_lines(out, RUN_TASK), out)
        keyed = os.path.join(self.hostdirs[victim], "stage", self.staged(victim)[0])
        self.assertEqual(["vornsetup", "vornx8.efd"], sorted(os.listdir(keyed)))
        self.assertTrue([l for l in self.summaries(out)[victim] if l.startswith("kit: ")][0]
                        .endswith(", no digest"), out)

    def test_each_tag_on_its_own_and_two_users_of_one_machine_with_the_default_staging(self):
        # host1 and host2 are one machine's two users, as the administrator's
        # inventory entries; staging where the role puts it by default.
        bases = ["/var/tmp/vornsetup-" + DESKTOP[h] for h in ("host1", "host2")]
        for b in bases:
            self.addCleanup(shutil.rmtree, b, ignore_errors=True)
        for h in ("host1", "host2"):
            self.host_vars[h]["vornsetup_stage_dir"] = ""
        self.inventory_format = "yaml"
        # Installing what nobody staged: a readable refusal, nothing installed.
        out = self.playbook("--tags", "vornsetup_install")
        for h in HOSTS:
            self.assertIn("stage them first (--tags vornsetup_stage)", self.failure_message(out, h) or "",
                          out)
            self.assertFalse(os.path.exists(self.template_dir(h)))
        out = self.playbook("--tags", "vornsetup_stage")
        self.assertEqual({}, self.task_lines(out, RUN_TASK), out)
        for b in bases:
            self.assertEqual((self.admin.pw_uid, 0o711), (os.stat(b).st_uid, os.stat(b).st_mode & 0o777))
        before = self.hosts_state()
        out = self.playbook("--check", "--tags", "vornsetup_install")
        self.assert_run_task(out, "changed")
        self.assertEqual(before, self.hosts_state())
        out = self.playbook("--tags", "vornsetup_install")
        self.assert_run_task(out, "changed")
        for h, s in self.stats(out).items():
            self.assertEqual(0, s["failed"], out)
            self.assertTrue(os.path.isfile(os.path.join(self.template_dir(h), "forms", "invoice.tpl")))
        for b in bases:
            self.assertEqual([], os.listdir(b), "what was staged goes after the installation")

    def test_reports_are_fetched_from_the_host_kept_apart_for_check_runs_and_never_stale(self):
        self.inventory_format = "ini"
        out = self.playbook()
        self.assert_run_task(out, "changed")
        real = {h: open(os.path.join(self.report_dir, h + ".json")).read() for h in HOSTS}
        # Written on the host first, in the state directory of the user who
        # ran it; gone once fetched.
        for h in HOSTS:
            state = os.path.join(self.hostdirs[h], "home", ".local", "state", "vornsetup", "reports")
            self.assertEqual([], os.listdir(state), h)
            self.assertEqual(self.users[h].pw_uid, os.stat(state).st_uid)
        # A check run keeps its reports apart.
        self.make_kit({n: (c + " 2", T2020) for n, c in KIT.items()}, dest=self.kit)
        out = self.playbook("--check")
        for h in HOSTS:
            self.assertEqual(real[h], open(os.path.join(self.report_dir, h + ".json")).read())
            with open(os.path.join(self.report_dir, h + ".check.json")) as f:
                self.assertEqual("planned", json.load(f)["outcome"])
        # A host whose installer gives no report: its earlier report is
        # marked stale, never shown as this run's.
        victim = "host4"
        broken = os.path.join(self.root, "broken-installer")
        with open(broken, "w") as f:
            f.write("#!/bin/sh\necho 'cannot start' >&2\nexit 9\n")
        os.chmod(broken, 0o755)
        self.host_vars[victim]["vornsetup_installer_src"] = broken
        out = self.playbook()
        self.assertIn("exit status 9 and no report: cannot start", self.failure_message(out, victim) or "",
                      out)
        self.assertFalse(os.path.exists(os.path.join(self.report_dir, victim + ".json")))
        with open(os.path.join(self.report_dir, victim + ".stale.json")) as f:
            self.assertEqual(real[victim], f.read())


if __name__ == "__main__":
    unittest.main()
