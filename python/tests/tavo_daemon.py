"""rapcm-agentd on a runtime root, for the Python and Ansible tests."""

import os
import select
import signal
import subprocess
import threading
import time

AGENTD = os.environ.get("RAPCM_AGENTD", "rapcm-agentd")
RAPCM = os.environ.get("RAPCM", "rapcm")
# Every wait in these tests ends on the event it waits for; this only
# bounds a hang.
LIMIT = 30.0


def next_in_thread(mon):
    """next(mon) on a thread of its own: the test's wait stays bounded."""
    got = {}

    def run():
        try:
            got["event"] = next(mon)
        except BaseException as e:
            got["error"] = e

    t = threading.Thread(target=run)
    t.start()
    return t, got


class Daemon:
    def __init__(self, root: str, extra=()) -> None:
        self.root = root
        self.err = open(os.path.join(root, "agentd.err"), "ab")
        self.proc = subprocess.Popen([AGENTD, "--root", root, *extra], stdout=subprocess.PIPE, stderr=self.err)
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


class Relay:
    """A platform's rapcm-agentd serving it over TLS on loopback, and a host
    relay to it on root: requests on root cross the link as a host's do."""

    def __init__(self, root: str, platform_root: str, certs: str) -> None:
        c = lambda name: os.path.join(certs, name)  # noqa: E731
        self.platform = Daemon(
            platform_root,
            ["--listen", "127.0.0.1:0", "--tls-cert", c("platform.crt"), "--tls-key", c("platform.key")]
            + ["--tls-ca", c("ca.crt")],
        )
        with open(os.path.join(platform_root, "agentd.err"), "rb") as f:
            said = f.read().decode(errors="replace")
        port = said.rsplit("listening for hosts on 127.0.0.1:", 1)[1].split()[0]
        try:
            self.host = Daemon(
                root,
                ["--remote", "127.0.0.1:" + port, "--tls-cert", c("host.crt"), "--tls-key", c("host.key")]
                + ["--tls-ca", c("ca.crt")],
            )
        except BaseException:
            self.platform.stop()
            raise
        self.proc = self.host.proc

    def kill(self) -> None:
        """The host's relay, as a dead daemon is to its callers."""
        self.host.kill()

    def stop(self) -> None:
        self.host.stop()
        self.platform.stop()
