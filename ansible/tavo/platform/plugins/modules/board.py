#!/usr/bin/python
# The desired state of one board of a partitioned server.

from __future__ import annotations

DOCUMENTATION = r"""
---
module: board
short_description: One board's owner, receptacle and occupant
description:
  - Brings one board (attachment point) of the platform on the managed host
    to the stated owner, receptacle and occupant, with the moves C(rapcm apply)
    would make, in an order that works (assign, connect, configure;
    unconfigure, disconnect, unassign).
  - Idempotent; a board already in the stated state is not touched and the
    task reports C(changed=false).
  - The agent's confirmations (unconfigure, disconnect) are answered yes by
    the module; running the play is the operator's consent. The questions
    asked are returned in C(confirmations).
  - Uses the C(tavo) Python module (package python3-tavo) on the managed host,
    and a configuration agent (C(rapcm-agentd)) serving its runtime root.
version_added: "1.0.0"
author: tavo developers (@tavo)
options:
  domain:
    description:
      - The domain the board belongs to, or is to belong to, 0-17 or A-R.
    type: str
    required: true
  name:
    description:
      - The board, such as C(SB4) or C(IO3), in any case.
    type: str
    required: true
    aliases: [ap_id]
  assigned:
    description:
      - Whether the board is to be assigned to C(domain). C(false) gives it
        up (unconfigured first), so that no domain owns it.
    type: bool
    default: true
  receptacle:
    description:
      - C(connected) or C(disconnected); left as it is when not given.
    type: str
    choices: [connected, disconnected]
  occupant:
    description:
      - C(configured) or C(unconfigured); left as it is when not given. A
        disconnected board to be configured is connected first.
    type: str
    choices: [configured, unconfigured]
  runtime_dir:
    description:
      - The runtime root of the platform's agent on the managed host. Without
        it, C(TAVO_RUNTIME_DIR), else the rules C(rapcm) follows.
    type: path
attributes:
  check_mode:
    support: full
    description: Reports the moves that would be made; makes none.
  diff_mode:
    support: full
    description: The board's domain, receptacle, occupant and condition before and after.
notes:
  - A board that cannot get there (an empty receptacle, owned by another
    domain, a failing condition, busy) fails the task with the reason, also
    in check mode.
seealso:
  - module: tavo.platform.state
  - module: tavo.platform.board_info
"""

EXAMPLES = r"""
- name: SB4 configured in domain D
  tavo.platform.board:
    domain: D
    name: SB4
    occupant: configured

- name: SB9 taken into domain 3, connected and configured
  tavo.platform.board:
    domain: 3
    name: sb9
    occupant: configured
    runtime_dir: /run/tavo

- name: IO4 given up by its domain
  tavo.platform.board:
    domain: D
    name: IO4
    assigned: false
"""

RETURN = r"""
moves:
  description: The moves made (or, in check mode, that would be made), one line each.
  returned: always
  type: list
  elements: str
  sample: ["SB9: assign in domain D (- -> D)", "SB9: connect in domain D (disconnected -> connected)"]
plan:
  description: The plan as C(rapcm plan --json) shows it (C(changes), C(boards)).
  returned: always
  type: dict
results:
  description: The board's outcome as C(rapcm apply --json) shows it.
  returned: when not in check mode
  type: list
  elements: dict
confirmations:
  description: The questions the agent asked, each answered yes.
  returned: when not in check mode
  type: list
  elements: str
reason:
  description: The agent's own words on a failure.
  returned: failure
  type: str
exit_code:
  description: The exit status C(rapcm) gives the same failure.
  returned: failure
  type: int
"""

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.tavo.platform.plugins.module_utils.tavo_platform import (
    RUNTIME_DIR_OPTION,
    board_states,
    fail_from,
    import_tavo,
    run_state,
)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            domain=dict(type="str", required=True),
            name=dict(type="str", required=True, aliases=["ap_id"]),
            assigned=dict(type="bool", default=True),
            receptacle=dict(type="str", choices=["connected", "disconnected"]),
            occupant=dict(type="str", choices=["configured", "unconfigured"]),
            runtime_dir=RUNTIME_DIR_OPTION,
        ),
        supports_check_mode=True,
    )
    tavo = import_tavo(module)
    p = module.params
    if not p["assigned"]:
        # Given up from this task's domain only: a board another domain owns
        # is that domain's to give up.
        name = p["name"].upper()
        d = tavo._tavo.parse_domain(p["domain"])
        if d is None:
            module.fail_json(msg=f'{p["domain"]!r}: not a domain (0-17 or A-R)', exit_code=2)
        mine = "ABCDEFGHIJKLMNOPQR"[d]
        try:
            owner = board_states(tavo, [name]).get(name, {}).get("domain", "none")
        except tavo.Error as e:
            fail_from(module, e)
        if owner not in ("none", mine):
            module.fail_json(msg=f"{name}: it belongs to domain {owner}, not {mine}", exit_code=5)
    want = {"ap_id": p["name"], "domain": p["domain"] if p["assigned"] else "none"}
    for key in ("receptacle", "occupant"):
        if p[key] is not None:
            want[key] = p[key]
    run_state(module, tavo, {"boards": [want]})


if __name__ == "__main__":
    main()
