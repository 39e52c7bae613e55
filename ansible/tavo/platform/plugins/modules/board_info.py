#!/usr/bin/python
# The boards of the platform on the managed host, as facts.

from __future__ import annotations

DOCUMENTATION = r"""
---
module: board_info
short_description: The platform's boards and their states as facts
description:
  - Lists the boards of one domain, of the whole platform, or the unassigned
    ones, with the records of C(rapcm list --json), and optionally the
    resource information of one domain's boards.
  - Sets the fact C(tavo_boards) (a list) and C(tavo_board) (the same keyed by
    board name) for conditionals and reports. Changes nothing.
version_added: "1.0.0"
author: tavo developers (@tavo)
options:
  domain:
    description:
      - A domain 0-17 or A-R, C(all) or C(free).
    type: str
    default: all
  names:
    description:
      - The boards to list; all of them when not given.
    type: list
    elements: str
  resources:
    description:
      - Also the resource tree of the boards (C(rapcm resources --json));
        needs a single C(domain).
    type: bool
    default: false
  runtime_dir:
    description:
      - The runtime root of the platform's agent on the managed host.
    type: path
attributes:
  check_mode:
    support: full
"""

EXAMPLES = r"""
- name: What the platform has
  tavo.platform.board_info:
    domain: D

- name: Configure SB4 only where it is connected
  tavo.platform.board:
    domain: D
    name: SB4
    occupant: configured
  when: tavo_board.SB4.receptacle == 'connected'
"""

RETURN = r"""
boards:
  description: The records of C(rapcm list --json) (ap_id, domain, domain_letter, receptacle, occupant, condition, busy, ...).
  returned: always
  type: list
  elements: dict
resources:
  description: The resource tree of C(rapcm resources --json).
  returned: when C(resources) is true
  type: dict
ansible_facts:
  description: C(tavo_boards) and C(tavo_board) (by name).
  returned: always
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.tavo.platform.plugins.module_utils.tavo_platform import (
    RUNTIME_DIR_OPTION,
    fail_from,
    import_tavo,
)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            domain=dict(type="str", default="all"),
            names=dict(type="list", elements="str"),
            resources=dict(type="bool", default=False),
            runtime_dir=RUNTIME_DIR_OPTION,
        ),
        supports_check_mode=True,
    )
    tavo = import_tavo(module)
    p = module.params
    try:
        boards = tavo.list(p["domain"], p["names"])
        result = dict(changed=False, boards=boards)
        if p["resources"]:
            if p["domain"].lower() in ("all", "free"):
                module.fail_json(msg="resources needs one domain, not " + p["domain"])
            result["resources"] = tavo.resources(p["domain"], p["names"])
    except tavo.Error as e:
        fail_from(module, e)
    result["ansible_facts"] = dict(tavo_boards=boards, tavo_board={b["ap_id"]: b for b in boards})
    module.exit_json(**result)


if __name__ == "__main__":
    main()
