"""tavo.plan and tavo.apply: a desired state against rapcm-agentd."""

import json
import subprocess

import pytest

from conftest import LIMIT, RAPCM

import tavo

WANTED = {
    "boards": [
        {"ap_id": "SB9", "domain": "D", "occupant": "configured"},
        {"ap_id": "sb3", "domain": "none"},
        {"ap_id": "IO4", "domain": 3, "receptacle": "connected"},
    ]
}


def board(name):
    (b,) = tavo.list("all", [name])
    return b


def moves(p):
    return [(b["ap_id"], m["action"]) for b in p["boards"] for m in b["moves"]]


def test_plan_orders_the_moves_and_changes_nothing(daemon):
    p = tavo.plan(WANTED)
    assert p["changes"] is True
    assert moves(p) == [
        ("SB9", "assign"),
        ("SB9", "connect"),
        ("SB9", "configure"),
        ("SB3", "unconfigure"),
        ("SB3", "unassign"),
        ("IO4", "connect"),
    ]
    assert board("SB9")["domain"] == -1 and board("SB3")["occupant"] == "configured"


def test_plan_is_rapcms_plan(daemon, tmp_path):
    f = tmp_path / "wanted.json"
    f.write_text(json.dumps(WANTED))
    out = subprocess.run([RAPCM, "--json", "plan", str(f)], capture_output=True, timeout=LIMIT, check=True)
    doc = json.loads(out.stdout)
    del doc["schema_version"], doc["command"]
    assert doc == tavo.plan(json.dumps(WANTED))


def test_apply_reaches_the_state_then_has_no_changes(daemon):
    asked = []
    result = tavo.apply(WANTED, confirm=lambda t: asked.append(t) or True)
    assert [r["outcome"] for r in result["results"]] == ["done"] * 3
    assert result["summary"] == {"done": 3, "failed": 0, "not_tried": 0}
    assert asked == ["Unconfigure SB3 (4 CPUs, 8192 MB memory) in domain D?"]
    assert (board("SB9")["domain_letter"], board("SB9")["occupant"]) == ("D", "configured")
    assert board("SB3")["domain"] == -1
    assert board("IO4")["receptacle"] == "connected"

    def no_questions(text):
        raise AssertionError("asked again: " + text)

    again = tavo.apply(WANTED, confirm=no_questions)
    assert again["changes"] is False and again["boards"] == []
    assert {r["note"] for r in again["results"]} == {"no change"}
    assert tavo.plan(WANTED)["changes"] is False


def test_apply_stops_at_the_first_failure_unless_keep_going(daemon):
    wanted = {
        "boards": [
            {"ap_id": "SB6", "domain": "D", "occupant": "configured"},
            {"ap_id": "SB4", "domain": "D", "occupant": "configured"},
        ]
    }
    with pytest.raises(tavo.Error) as e:
        tavo.apply(wanted)
    assert "the receptacle is empty" in str(e.value)
    assert [r["outcome"] for r in e.value.result["results"]] == ["failed", "not tried"]
    assert board("SB4")["occupant"] == "unconfigured"

    with pytest.raises(tavo.Error) as e:
        tavo.apply(wanted, keep_going=True)
    assert [r["outcome"] for r in e.value.result["results"]] == ["failed", "done"]
    assert board("SB4")["occupant"] == "configured"


@pytest.mark.parametrize(
    "wanted, error, words",
    [
        ({"boards": [{"ap_id": "SB8", "domain": "D"}]}, tavo.InvalidArgument, "it belongs to domain F"),
        ({"boards": [{"ap_id": "SB3", "domain": "D", "occupant": "unconfigured"}]}, tavo.NotConfirmed, "not confirmed"),
        ({"boards": [{"ap_id": "SB7", "domain": "D", "occupant": "configured"}]}, tavo.Error, "condition is failing"),
        ({"boards": [{"ap_id": "SB3", "domain": "D", "ocupant": "x"}]}, tavo.InvalidArgument, 'unknown key "ocupant"'),
        ({"boards": [{"ap_id": "SB3"}]}, tavo.InvalidArgument, "no domain"),
        ("{not json", tavo.InvalidArgument, "not a JSON document"),
    ],
)
def test_apply_failures_raise_by_exit_status(daemon, wanted, error, words):
    with pytest.raises(tavo.Error) as e:
        tavo.apply(wanted)
    assert type(e.value) is error
    assert words in str(e.value)


def test_a_confirm_that_raises_during_apply_is_raised_after_it(daemon):
    class Stop(Exception):
        pass

    def refuse(text):
        raise Stop(text)

    with pytest.raises(Stop):
        tavo.apply({"boards": [{"ap_id": "SB3", "domain": "D", "occupant": "unconfigured"}]}, confirm=refuse)
    assert board("SB3")["occupant"] == "configured"
