"""tavo.monitor against rapcm-agentd: events, close from another thread,
and a lost agent."""

import pytest

from conftest import LIMIT
from tavo_daemon import next_in_thread

import tavo


def test_a_change_arrives_as_an_event(daemon):
    with tavo.monitor(3) as mon:
        tavo.configure(3, "SB4")
        t, got = next_in_thread(mon)
        t.join(LIMIT)
        assert not t.is_alive()
        event = got["event"]
        assert {k: event[k] for k in ("event", "domain", "domain_letter", "ap_id", "old", "new")} == {
            "event": "occupant",
            "domain": 3,
            "domain_letter": "D",
            "ap_id": "SB4",
            "old": "unconfigured",
            "new": "configured",
        }
        assert event["time"] > 0


def test_events_of_other_domains_are_not_seen(daemon):
    with tavo.monitor("D") as mon:
        tavo.unconfigure(0, "SB0", confirm=lambda t: True)
        tavo.configure(3, "SB4")
        t, got = next_in_thread(mon)
        t.join(LIMIT)
        assert got["event"]["ap_id"] == "SB4"


def test_close_from_another_thread_ends_a_waiting_iteration(daemon):
    mon = tavo.monitor()
    t, got = next_in_thread(mon)
    mon.close()
    t.join(LIMIT)
    assert not t.is_alive()
    assert isinstance(got.get("error"), StopIteration)
    assert list(mon) == []


def test_a_lost_agent_raises_from_the_iteration(daemon):
    mon = tavo.monitor(3)
    t, got = next_in_thread(mon)
    daemon.kill()
    t.join(LIMIT)
    assert not t.is_alive()
    assert isinstance(got.get("error"), tavo.AgentUnreachable)


def test_no_agent_raises_at_once(daemon):
    daemon.kill()
    with pytest.raises(tavo.AgentUnreachable):
        tavo.monitor(3)
