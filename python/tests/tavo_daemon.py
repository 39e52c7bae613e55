"""rapcm-agentd on a runtime root, for the Python and Ansible tests."""

import os
import select
import signal
import subprocess
import time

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
