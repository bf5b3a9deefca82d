# Reading what ansible-playbook's default callback printed, for the playbook
# tests over a local connection and over ssh: the recap's figures by host and
# the message of a host's failed task.
import json
import re


def recap(output):
    """The recap's figures by host: {"host1": {"ok": 9, "changed": 1, ...}}."""
    stats = {}
    for m in re.finditer(r"^(host\d+)\s+:\s+(.*)$", output, re.M):
        stats[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
    return stats


def failure_message(output, host):
    """The msg of the host's last failed task (the one that says what happened), from its
    "fatal: [host]: FAILED! => {...}" line; None when the host failed no task."""
    found = re.findall(r"^fatal: \[%s\]: FAILED! => (\{.*\})$" % re.escape(host), output, re.M)
    return json.loads(found[-1]).get("msg") if found else None
