# What the tavo.platform modules share: importing tavo on the managed host
# against the runtime root the task names, and each board's state as the
# diffs show it.

from __future__ import annotations

import os

RUNTIME_DIR_OPTION = dict(type="path", required=False)


def import_tavo(module):
    """tavo, with TAVO_RUNTIME_DIR set from the task's runtime_dir first: the
    module fixes its root at its first request."""
    root = module.params.get("runtime_dir")
    if root:
        os.environ["TAVO_RUNTIME_DIR"] = root
    try:
        import tavo
    except ImportError as e:
        module.fail_json(msg=f"the tavo Python module is not installed on this host (python3-tavo): {e}")
    return tavo


def board_states(tavo, names):
    """{ap_id: {domain, receptacle, occupant, condition}} of the named boards
    as the platform lists them; a board it does not know is left out."""
    out = {}
    for b in tavo.list("all"):
        if b["ap_id"] in names:
            out[b["ap_id"]] = {
                "domain": b["domain_letter"] if b["domain"] >= 0 else "none",
                "receptacle": b["receptacle"],
                "occupant": b["occupant"],
                "condition": b["condition"],
            }
    return out


def fail_from(module, e, **extra):
    module.fail_json(
        msg=str(e),
        status=e.status,
        exit_code=e.exit_code,
        reason=e.text,
        attachment_point=e.attachment_point,
        result=getattr(e, "result", None),
        **extra,
    )


def run_state(module, tavo, document):
    """Plans document, and outside check mode applies it; exits the module
    with changed, the moves, the diff and the outcome."""
    names = [b.get("ap_id", "").upper() for b in document.get("boards", []) if isinstance(b, dict)]
    asked = []
    moves = []
    try:
        before = board_states(tavo, names)
        plan = tavo.plan(document)
        blocked = [b for b in plan["boards"] if b["blocked"]]
        moves = [
            f'{b["ap_id"]}: {m["action"]} in domain {m["domain_letter"]} ({m["from"]} -> {m["to"]})'
            for b in plan["boards"]
            for m in b["moves"]
        ]
        if module.check_mode:
            if blocked:
                first = blocked[0]
                module.fail_json(
                    msg=f'apply {first["ap_id"]}: cannot get there: {first["ap_id"]}: {first["blocked"]["message"]}',
                    exit_code=first["blocked"]["code"],
                    plan=plan,
                )
            result = dict(changed=plan["changes"], moves=moves, plan=plan)
            if module._diff:
                result["diff"] = dict(before=before, after=planned_after(before, plan))
            module.exit_json(**result)
        outcome = tavo.apply(
            document,
            confirm=lambda text: asked.append(text) or True,
            keep_going=module.params.get("keep_going", False),
        )
        after = board_states(tavo, names)
    except tavo.Error as e:
        fail_from(module, e, moves=moves, confirmations=asked)
    result = dict(
        changed=plan["changes"],
        moves=moves,
        plan=plan,
        results=outcome["results"],
        summary=outcome["summary"],
        confirmations=asked,
    )
    if module._diff:
        result["diff"] = dict(before=before, after=after)
    module.exit_json(**result)


def planned_after(before, plan):
    """The named boards as they would be after the plan's moves."""
    after = {k: dict(v) for k, v in before.items()}
    for b in plan["boards"]:
        a = after.get(b["ap_id"])
        if a is None:
            continue
        for m in b["moves"]:
            if m["action"] == "assign":
                a["domain"] = m["domain_letter"]
            elif m["action"] == "unassign":
                a["domain"] = "none"
            elif m["action"] in ("connect", "disconnect"):
                a["receptacle"] = m["to"]
            else:
                a["occupant"] = m["to"]
    return after
