#!/usr/bin/python
# The documentation of the role's action vornsetup_plan (action_plugins/
# vornsetup_plan.py does the work, on the controller): what ansible-doc and
# ansible-lint read. Never sent to a host.
from __future__ import annotations

DOCUMENTATION = r"""
module: vornsetup_plan
short_description: Shows the installer's dry-run plan as a diff of the template directory
description:
  - Runs on the controller from the dry run's report; touches no host.
  - Changed when the plan installs or replaces a file.
options:
  directory:
    description: The template directory the plan is for.
    type: str
    required: true
  files:
    description: The report's files, each with path, action and, when blocked, code.
    type: raw
    default: []
author: the vornsetup developers
"""

EXAMPLES = r"""
- name: Show the plan
  vornsetup_plan:
    directory: /home/ann/templates/
    files: "{{ report.files }}"
"""

RETURN = r"""
diff:
  description: The template directory now and after the installation, one line per kit file.
  returned: always
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(directory=dict(type="str", required=True),
                                              files=dict(type="raw", default=[])))
    module.fail_json(msg="vornsetup_plan runs on the controller, as the role's action")


if __name__ == "__main__":
    main()
