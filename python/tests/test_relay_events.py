"""Through a host relay (TAVO_TEST_RELAY=1) events pass as requests do: a
monitor on the host sees what changes on the platform."""

import pytest

from conftest import LIMIT, RELAY
from tavo_daemon import next_in_thread

import tavo

pytestmark = pytest.mark.skipif(not RELAY, reason="a host relay's events: run with TAVO_TEST_RELAY=1")


def test_a_monitor_through_the_relay_sees_the_platforms_change(daemon):
    with tavo.monitor(3) as mon:
        tavo.unconfigure(3, "SB3", confirm=lambda t: True)
        t, got = next_in_thread(mon)
        t.join(LIMIT)
        assert not t.is_alive()
        event = got["event"]
        assert (event["event"], event["ap_id"], event["old"], event["new"]) == (
            "occupant",
            "SB3",
            "configured",
            "unconfigured",
        )
    assert tavo.list(3, ["SB3"])[0]["occupant"] == "unconfigured"
