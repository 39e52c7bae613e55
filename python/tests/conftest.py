"""A rapcm-agentd of its own for each test, on one runtime root per run.

The module fixes its runtime root at its first request, for the life of
the process, as rapcm does for one command: the root is made here before
tavo is imported, and each test gets a new daemon on it with the platform
back in its default state.
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

ROOT = tempfile.mkdtemp(prefix="tavo-py-test.")
os.chmod(ROOT, 0o700)
os.environ["TAVO_RUNTIME_DIR"] = ROOT
os.environ["TAVO_LOG"] = os.path.join(ROOT, "log")
os.environ.pop("TAVO_AGENT_SOCKET", None)

AGENTD = os.environ.get("RAPCM_AGENTD", "rapcm-agentd")
RAPCM = os.environ.get("RAPCM", "rapcm")
# Every wait in these tests ends on the event it waits for; this only
# bounds a hang.
LIMIT = 30.0


class Daemon:
    def __init__(self, root: str) -> None:
        self.root = root
        self.err = open(os.path.join(root, "agentd.err"), "ab")
        self.proc = subprocess.Popen([AGENTD, "--root", root], stdout=subprocess.PIPE, stderr=self.err)
        line = b""
        deadline = time.monotonic() + LIMIT
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                self.kill()
                raise RuntimeError("rapcm-agentd did not say ready")
            chunk = os.read(self.proc.stdout.fileno(), 64)
            if not chunk:
                self.kill()
                raise RuntimeError("rapcm-agentd ended before it was ready")
            line += chunk
        assert line.strip() == b"ready", line

    def kill(self) -> None:
        """SIGKILL, and waits for the end: its sockets are dead when this returns."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=LIMIT)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.kill()
        self.proc.stdout.close()
        self.err.close()


def fresh_platform(root: str) -> None:
    try:
        os.unlink(os.path.join(root, "platform.state"))
    except FileNotFoundError:
        pass


@pytest.fixture
def daemon():
    fresh_platform(ROOT)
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
