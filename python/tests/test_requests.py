"""tavo's requests against rapcm-agentd serving the simulated platform."""

import os
import stat
import subprocess
import sys
import threading

import pytest

from conftest import LIMIT

import tavo


def board(domain, name):
    (b,) = tavo.list(domain, [name])
    return b


# The module's records are rapcm's: the same keys and values, in the same
# order, for one domain, the whole platform and the free boards.
@pytest.mark.parametrize(
    "args, cli",
    [
        ((3,), ["-d", "3", "list"]),
        (("d", ["sb3", "io3"]), ["-d", "3", "list", "SB3", "IO3"]),
        (("all",), ["--all", "list"]),
        (("free", ["SB9"]), ["--free", "list", "SB9"]),
    ],
)
def test_list_has_the_records_of_rapcm_list_json(daemon, rapcm_json, args, cli):
    records = tavo.list(*args)
    assert records == rapcm_json(*cli)["attachment_points"]
    assert [list(r) for r in records] == [list(r) for r in rapcm_json(*cli)["attachment_points"]]


def test_resources_are_the_tree_of_rapcm_resources_json(daemon, rapcm_json):
    tree = tavo.resources(3, "io3")
    doc = rapcm_json("-d", "3", "resources", "IO3")
    for key in ("schema_version", "command", "domain", "domain_letter"):
        doc.pop(key)
    assert tree == doc
    assert tree["attachment_points"][0]["ios"][0]["props"]["io_name"] == "ce3"


class Asker:
    """A confirm callable that records what it was asked."""

    def __init__(self, answer):
        self.answer = answer
        self.asked = []
        self.threads = []

    def __call__(self, text):
        self.asked.append(text)
        self.threads.append(threading.get_ident())
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.mark.parametrize("answer", [False, 0, "", None])
def test_a_confirm_that_says_no_leaves_the_board(daemon, answer):
    ask = Asker(answer)
    with pytest.raises(tavo.NotConfirmed) as e:
        tavo.change_state(3, "SB3", "unconfigure", confirm=ask)
    assert ask.asked == ["Unconfigure SB3 (4 CPUs, 8192 MB memory) in domain D?"]
    assert e.value.exit_code == 3 and e.value.status == 2
    assert e.value.text == "SB3: unconfigure not confirmed"
    assert isinstance(e.value, tavo.Error)
    assert board(3, "SB3")["occupant"] == "configured"


def test_no_confirm_means_no(daemon):
    with pytest.raises(tavo.NotConfirmed):
        tavo.disconnect(3, "SB4")
    assert board(3, "SB4")["receptacle"] == "connected"


def test_a_confirm_that_says_yes_runs_on_another_thread(daemon):
    ask = Asker(True)
    seen = []
    messages = tavo.change_state(3, "sb3", "unconfigure", confirm=ask, message=seen.append)
    assert messages == ["SB3: unconfiguring", "SB3: unconfigured"] == seen
    assert ask.threads and ask.threads[0] != threading.get_ident()
    assert board(3, "SB3")["occupant"] == "unconfigured"


def test_a_confirm_that_raises_is_no_and_raised_again_after_the_request(daemon):
    class Refusal(Exception):
        pass

    ask = Asker(Refusal("operator said stop"))
    with pytest.raises(Refusal, match="operator said stop"):
        tavo.unconfigure(3, "SB3", confirm=ask)
    assert len(ask.asked) == 1
    assert board(3, "SB3")["occupant"] == "configured"
    # The session ended cleanly: the next request on the board works.
    tavo.unconfigure(3, "SB3", confirm=lambda t: True)
    assert board(3, "SB3")["occupant"] == "unconfigured"


def test_a_message_callable_that_raises_does_not_stop_the_request(daemon):
    def boom(text):
        raise KeyError(text)

    with pytest.raises(KeyError, match="SB4: configuring"):
        tavo.configure(3, "SB4", message=boom)
    assert board(3, "SB4")["occupant"] == "configured"


@pytest.mark.parametrize(
    "call, error, status, text",
    [
        (lambda: tavo.configure(3, "SB6"), tavo.Error, 7, "SB6: cannot configure: the receptacle is empty"),
        (
            lambda: tavo.configure(3, "SB8"),
            tavo.InvalidArgument,
            3,
            "SB8: not an attachment point of domain D (SB8 belongs to domain F)",
        ),
        (lambda: tavo.configure(3, "SB99"), tavo.InvalidArgument, 3, "SB99: no such attachment point"),
        (lambda: tavo.configure(18, "SB3"), tavo.InvalidArgument, 0, "18: not a domain (0-17 or A-R)"),
        (lambda: tavo.configure("S", "SB3"), tavo.InvalidArgument, 0, "'S': not a domain (0-17 or A-R)"),
        (lambda: tavo.change_state(3, "SB3", "explode"), tavo.InvalidArgument, 0, None),
        (lambda: tavo.configure(3, []), tavo.InvalidArgument, 0, "name at least one attachment point"),
        (lambda: tavo.assign(3, "SB8"), tavo.InvalidArgument, None, "SB8 belongs to domain F"),
        (lambda: tavo.unassign(3, "SB3"), tavo.Error, None, "SB3 is configured; unconfigure it first"),
        (lambda: tavo.test(3, "SB7"), tavo.Error, 6, "SB7: self-test failed: CPU 28 (1500 MHz) does not respond"),
        (lambda: tavo.private(3, "frob", "SB3"), tavo.Error, 5, 'unknown private function "frob" (see help)'),
        (lambda: tavo.resources(3, "SB8"), tavo.InvalidArgument, None, None),
    ],
)
def test_failures_raise_the_class_of_their_exit_status(daemon, call, error, status, text):
    with pytest.raises(tavo.Error) as e:
        call()
    assert type(e.value) is error
    if status is not None:
        assert e.value.status == status
    if text is not None:
        assert e.value.text == text
        assert str(e.value).endswith(text)


def test_the_failure_names_the_board_and_the_request(daemon):
    with pytest.raises(tavo.InvalidArgument) as e:
        tavo.configure(3, ["SB4", "SB99"])
    assert e.value.attachment_point == "SB99"
    assert str(e.value).startswith("configure SB4 SB99: invalid attachment point or argument: ")


def test_assign_private_test_help_compare(daemon):
    tavo.assign(3, "sb9")
    assert board(3, "SB9")["domain_letter"] == "D"
    tavo.unassign("D", "SB9")
    assert board("free", "SB9")["domain"] == -1
    assert tavo.private(3, "set-condition", "SB5", options="failing") == ["SB5: condition failing"]
    assert board(3, "SB5")["condition"] == "failing"
    assert tavo.test(3, "SB3")[-1] == "SB3: self-test passed"
    assert tavo.help(3).startswith("Simulated platform: boards SB0-SB17")
    assert tavo.compare(3, "SB10", "sb9") == 1
    assert tavo.compare(3, "SB3", "IO3") == -1


def test_a_busy_board_raises_busy_while_another_thread_waits_at_its_confirm(daemon):
    asked = threading.Event()
    release = threading.Event()
    outcome = {}

    def slow_yes(text):
        asked.set()
        return release.wait(LIMIT)

    def first():
        try:
            outcome["messages"] = tavo.disconnect(3, "SB4", confirm=slow_yes)
        except BaseException as e:  # handed to the test's thread
            outcome["error"] = e

    t = threading.Thread(target=first)
    t.start()
    try:
        assert asked.wait(LIMIT)
        with pytest.raises(tavo.Busy) as e:
            tavo.configure(3, "SB4")
        assert e.value.exit_code == 4 and e.value.text == "SB4: busy with another operation"
        assert board(3, "SB4")["busy"] is True
    finally:
        release.set()
        t.join(LIMIT)
    assert not t.is_alive()
    assert "error" not in outcome, outcome.get("error")
    assert board(3, "SB4")["receptacle"] == "disconnected"


def test_a_daemon_that_dies_mid_request_raises_agent_unreachable(daemon):
    def kill_then_yes(text):
        daemon.kill()
        return True

    with pytest.raises(tavo.AgentUnreachable) as e:
        tavo.unconfigure(3, "SB3", confirm=kill_then_yes)
    assert e.value.exit_code == 6
    with pytest.raises(tavo.AgentUnreachable) as e:
        tavo.list(3)
    assert "not reachable" in str(e.value)


# Eight requests in flight at once, each on a board of its own: every
# confirm waits at one barrier, which only opens when all eight sessions
# are asking together, so a lock held across a request would hang here.
CONFIGURED = [(0, "SB0"), (0, "IO0"), (1, "SB1"), (1, "IO1"), (2, "SB2"), (3, "SB3"), (3, "IO3"), (5, "SB8")]


def test_eight_threads_at_once(daemon):
    barrier = threading.Barrier(len(CONFIGURED), timeout=LIMIT)
    errors = []

    def all_together(text):
        barrier.wait()
        return True

    def run(domain, name):
        try:
            tavo.unconfigure(domain, name, confirm=all_together)
            tavo.configure(domain, name)
            tavo.unconfigure(domain, name, confirm=lambda t: True)
        except BaseException as e:
            errors.append((name, e))

    threads = [threading.Thread(target=run, args=b) for b in CONFIGURED]
    for t in threads:
        t.start()
    for t in threads:
        t.join(LIMIT)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    for domain, name in CONFIGURED:
        assert board(domain, name)["occupant"] == "unconfigured"


def test_a_refused_runtime_root_raises_permission_denied(tmp_path):
    # The root is fixed once per process: a process of its own.
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    code = (
        "import tavo\n"
        "try:\n"
        "    tavo.list(3)\n"
        "except tavo.PermissionDenied as e:\n"
        "    print(e.exit_code, e)\n"
    )
    env = dict(os.environ, TAVO_RUNTIME_DIR=str(shared))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=LIMIT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("7 ") and "writable by group or others" in out.stdout


def test_pydoc_reads_as_the_reference():
    out = subprocess.run(
        [sys.executable, "-m", "pydoc", "tavo"], capture_output=True, text=True, timeout=LIMIT, check=True
    ).stdout
    for name in ("change_state(domain", "class NotConfirmed", "class Monitor", "resources(domain"):
        assert name in out
    missing = [n for n in tavo.__all__ if not getattr(tavo, n).__doc__]
    assert missing == []
    here = os.path.dirname(tavo.__file__)
    assert os.path.exists(os.path.join(here, "py.typed")) and os.path.exists(os.path.join(here, "_tavo.pyi"))
    assert stat.S_ISREG(os.stat(tavo._tavo.__file__).st_mode)


def test_an_error_survives_pickling_as_a_worker_process_returns_it():
    import pickle

    e = tavo.Busy("configure SB4", 4, "attachment point busy", "SB4: busy with another operation", "SB4", ["x"])
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is tavo.Busy and str(back) == str(e)
    assert (back.status, back.text, back.attachment_point, back.messages, back.exit_code) == (
        4,
        "SB4: busy with another operation",
        "SB4",
        ["x"],
        4,
    )
