"""A rapcm-agentd of its own for each test, on one runtime root per run.

The module fixes its runtime root at its first request, for the life of
the process, as rapcm does for one command: the root is made here before
tavo is imported, and each test gets a new daemon on it with the platform
back in its default state.
"""

import os
import shutil
import subprocess
import tempfile

import pytest

ROOT = tempfile.mkdtemp(prefix="tavo-py-test.")
os.chmod(ROOT, 0o700)
os.environ["TAVO_RUNTIME_DIR"] = ROOT
os.environ["TAVO_LOG"] = os.path.join(ROOT, "log")
os.environ.pop("TAVO_AGENT_SOCKET", None)

from tavo_daemon import AGENTD, LIMIT, RAPCM, Daemon, Relay  # noqa: F401

# TAVO_TEST_RELAY=1: the same tests through a host relay to a platform
# daemon over TLS on loopback.
RELAY = os.environ.get("TAVO_TEST_RELAY") == "1"
PLATFORM_ROOT = tempfile.mkdtemp(prefix="tavo-py-platform.") if RELAY else None
CERTS = os.path.join(PLATFORM_ROOT, "certs") if RELAY else None


def fresh_platform(root: str) -> None:
    try:
        os.unlink(os.path.join(root, "platform.state"))
    except FileNotFoundError:
        pass


@pytest.fixture(scope="session")
def certs():
    if RELAY:
        script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "make-tls-certs")
        subprocess.run([script, CERTS], check=True, capture_output=True, timeout=LIMIT * 4)
    return CERTS


@pytest.fixture
def daemon(certs):
    fresh_platform(ROOT)
    if RELAY:
        fresh_platform(PLATFORM_ROOT)
        d = Relay(ROOT, PLATFORM_ROOT, certs)
    else:
        d = Daemon(ROOT)
    yield d
    d.stop()


@pytest.fixture
def rapcm_json():
    """rapcm's own --json document for the same root, to compare against."""
    import json

    def run(*args: str):
        out = subprocess.run([RAPCM, "--json", *args], capture_output=True, timeout=LIMIT, check=True)
        return json.loads(out.stdout)

    return run


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(ROOT, ignore_errors=True)
    if PLATFORM_ROOT:
        shutil.rmtree(PLATFORM_ROOT, ignore_errors=True)
