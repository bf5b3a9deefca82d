# The dry run's plan as a diff of the template directory, for --check --diff:
# each kit file as a line of the directory now and after the installation.
# Runs on the controller from the report; touches no host. Changed when the
# plan changes a file (Ansible shows a diff only for a change).
from __future__ import annotations

from ansible.plugins.action import ActionBase


def shown(name):
    """A name as one line of the diff: control characters escaped, as the
    installer's own terminal lines show them, so that a file name cannot make
    a line of its own (or move the cursor) on the administrator's terminal."""
    out = []
    for c in name:
        o = ord(c)
        if c == "\\":
            out.append("\\\\")
        elif c in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[c])
        elif o < 0x20 or o == 0x7F:
            out.append("\\x%02X" % o)
        elif 0x80 <= o <= 0x9F or o in (0x2028, 0x2029):
            out.append("\\u%04X" % o)
        else:
            out.append(c)
    return "".join(out)


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        directory = shown(self._task.args.get("directory") or "")
        before, after = [], []
        changes = False
        for f in self._task.args.get("files") or []:
            path, action = shown(f.get("path", "")), f.get("action", "")
            if action in ("install", "replace"):
                changes = True
            if action == "install":
                after.append(path)
            elif action == "replace":
                before.append(path + "  (installed, older)")
                after.append(path + "  (from the kit)")
            elif action == "keep":
                before.append(path)
                after.append(path)
            else:
                before.append(path)
                after.append("%s  (the installation stops here, error %s, and is undone)"
                             % (path, f.get("code")))
        result["changed"] = changes
        result["diff"] = {
            "before_header": directory + " now",
            "after_header": directory + " after the installation",
            "before": "".join(line + "\n" for line in before),
            "after": "".join(line + "\n" for line in after),
        }
        return result
