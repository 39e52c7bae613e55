"""Through a host relay (TAVO_TEST_RELAY=1) requests pass and events do
not: a monitor is refused with the agent's status, not taken for a lost
agent."""

import pytest

from conftest import RELAY

import tavo

pytestmark = pytest.mark.skipif(not RELAY, reason="a host relay's refusal: run with TAVO_TEST_RELAY=1")


def test_a_relay_refuses_the_subscription_with_its_status(daemon):
    with pytest.raises(tavo.Error) as e:
        tavo.monitor(3)
    assert type(e.value) is tavo.Error
    assert e.value.status == 5 and e.value.reason == "operation not supported"
    assert tavo.list(3, ["SB3"])[0]["occupant"] == "configured"
