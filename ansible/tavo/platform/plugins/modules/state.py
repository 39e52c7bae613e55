#!/usr/bin/python
# A whole desired state of boards, as rapcm apply reads it, in one task.

from __future__ import annotations

DOCUMENTATION = r"""
---
module: state
short_description: A desired state of many boards in one task
description:
  - Applies a desired-state document, the one C(rapcm plan) and C(rapcm apply)
    read, to the platform on the managed host, for each board its owner,
    receptacle and occupant.
  - Boards go one after the other in the document's order; the task fails at
    the first board that fails, unless C(keep_going), with the reason.
  - Idempotent (a document that already holds asks nothing of the agent and
    reports C(changed=false)), with check mode and diff.
  - The agent's confirmations are answered yes by the module; running the
    play is the operator's consent.
version_added: "1.0.0"
author: tavo developers (@tavo)
options:
  boards:
    description:
      - The boards, each with C(ap_id), C(domain) (0-17, a letter, or
        C(none)), and optionally C(receptacle) and C(occupant), as in the
        document's C(boards). Exclusive with C(src).
    type: list
    elements: dict
  src:
    description:
      - A desired-state JSON file on the managed host. Exclusive with C(boards).
    type: path
  keep_going:
    description:
      - Go on with the next board after one failed; the task still fails.
    type: bool
    default: false
  runtime_dir:
    description:
      - The runtime root of the platform's agent on the managed host. Without
        it, C(TAVO_RUNTIME_DIR), else the rules C(rapcm) follows.
    type: path
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
seealso:
  - module: tavo.platform.board
"""

EXAMPLES = r"""
- name: Domain D's boards for the batch window
  tavo.platform.state:
    boards:
      - {ap_id: SB4, domain: D, occupant: configured}
      - {ap_id: SB9, domain: D, occupant: configured}
      - {ap_id: IO4, domain: none}

- name: The state kept in a file on the host
  tavo.platform.state:
    src: /etc/tavo/wanted.json
"""

RETURN = r"""
moves:
  description: The moves made (or that would be made), one line each.
  returned: always
  type: list
  elements: str
plan:
  description: The plan as C(rapcm plan --json) shows it.
  returned: always
  type: dict
results:
  description: Each board's outcome as C(rapcm apply --json) shows it.
  returned: when not in check mode
  type: list
  elements: dict
summary:
  description: C(done), C(failed) and C(not_tried) counts.
  returned: when not in check mode
  type: dict
"""

import json

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.tavo.platform.plugins.module_utils.tavo_platform import (
    RUNTIME_DIR_OPTION,
    import_tavo,
    run_state,
)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            boards=dict(type="list", elements="dict"),
            src=dict(type="path"),
            keep_going=dict(type="bool", default=False),
            runtime_dir=RUNTIME_DIR_OPTION,
        ),
        mutually_exclusive=[("boards", "src")],
        required_one_of=[("boards", "src")],
        supports_check_mode=True,
    )
    tavo = import_tavo(module)
    if module.params["src"]:
        try:
            with open(module.params["src"], encoding="utf-8") as f:
                document = json.load(f)
        except (OSError, ValueError) as e:
            module.fail_json(msg=f"{module.params['src']}: {e}")
        if not isinstance(document, dict):
            module.fail_json(msg=f"{module.params['src']}: not a desired-state document")
    else:
        document = {"boards": module.params["boards"]}
    run_state(module, tavo, document)


if __name__ == "__main__":
    main()
