"""The tavo.platform collection as an operator uses it: built with
ansible-galaxy, installed offline from its tarball, and run by
ansible-playbook against three local hosts, each a platform of its own
(its own runtime root and rapcm-agentd)."""

import json
import os
import subprocess
import tempfile

import pytest

from tavo_daemon import LIMIT, RAPCM, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.join(HERE, "..", "tavo", "platform")
EXAMPLE = os.path.join(HERE, "..", "examples", "fleet.yml")
HOSTS = ["p1", "p2", "p3"]
# ansible-playbook itself may take a while to start on a loaded machine.
PLAY_LIMIT = 240


@pytest.fixture(scope="module")
def collections(tmp_path_factory):
    work = tmp_path_factory.mktemp("collection")
    subprocess.run(
        ["ansible-galaxy", "collection", "build", COLLECTION, "--output-path", str(work)],
        check=True,
        capture_output=True,
        timeout=PLAY_LIMIT,
    )
    (tarball,) = [p for p in os.listdir(work) if p.endswith(".tar.gz")]
    assert tarball == "tavo-platform-1.0.0.tar.gz"
    path = work / "collections"
    subprocess.run(
        ["ansible-galaxy", "collection", "install", "--offline", "-p", str(path), str(work / tarball)],
        check=True,
        capture_output=True,
        timeout=PLAY_LIMIT,
    )
    return path


class Fleet:
    """Three platforms, each rapcm-agentd on a root of its own, and an
    inventory naming them."""

    def __init__(self, collections):
        self.collections = collections
        self.dir = tempfile.mkdtemp(prefix="tavo-fleet.")
        self.roots = {}
        self.daemons = {}
        try:
            for h in HOSTS:
                root = os.path.join(self.dir, h)
                os.mkdir(root, 0o700)
                self.roots[h] = root
                self.daemons[h] = Daemon(root)
        except BaseException:
            self.close()
            raise
        self.inventory = os.path.join(self.dir, "inventory.json")
        with open(self.inventory, "w") as f:
            json.dump(
                {
                    "platforms": {
                        "hosts": {h: {"tavo_runtime_dir": self.roots[h]} for h in HOSTS},
                        "vars": {"ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3"},
                    }
                },
                f,
            )

    def close(self):
        for d in self.daemons.values():
            d.stop()
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def rapcm(self, host, *args):
        env = dict(os.environ, TAVO_RUNTIME_DIR=self.roots[host])
        return subprocess.run([RAPCM, *args], env=env, capture_output=True, text=True, timeout=LIMIT, check=True)

    def board(self, host, name):
        (b,) = json.loads(self.rapcm(host, "--json", "--all", "list", name).stdout)["attachment_points"]
        return b["domain_letter"], b["receptacle"], b["occupant"]

    def play(self, playbook, *args, callback="json"):
        env = dict(
            os.environ,
            ANSIBLE_COLLECTIONS_PATH=str(self.collections),
            ANSIBLE_STDOUT_CALLBACK=callback,
            ANSIBLE_LOCAL_TEMP=os.path.join(self.dir, "tmp"),
            ANSIBLE_HOME=os.path.join(self.dir, "home"),
            ANSIBLE_NOCOLOR="1",
            ANSIBLE_FORCE_COLOR="0",
        )
        env.pop("TAVO_RUNTIME_DIR", None)
        out = subprocess.run(
            ["ansible-playbook", "-i", self.inventory, playbook, *args],
            env=env,
            capture_output=True,
            text=True,
            timeout=PLAY_LIMIT,
        )
        return out


@pytest.fixture
def fleet(collections):
    f = Fleet(collections)
    yield f
    f.close()


def stats(out):
    doc = json.loads(out.stdout)
    return {h: (s["changed"], s["failures"]) for h, s in doc["stats"].items()}


def task_results(out, name):
    doc = json.loads(out.stdout)
    for task in doc["plays"][0]["tasks"]:
        if task["task"]["name"] == name:
            return task["hosts"]
    raise KeyError(name)


def test_the_example_play_in_check_mode_then_twice(fleet):
    before = {h: fleet.board(h, "SB9") for h in HOSTS}
    check = fleet.play(EXAMPLE, "--check", "--diff")
    assert check.returncode == 0, check.stdout + check.stderr
    assert stats(check) == {h: (2, 0) for h in HOSTS}
    assert {h: fleet.board(h, "SB9") for h in HOSTS} == before
    state = task_results(check, "SB9 taken in and configured, IO4 connected")["p1"]
    assert state["moves"][0] == "SB9: assign in domain D (- -> D)"
    assert state["diff"]["before"]["SB9"]["domain"] == "none"
    assert state["diff"]["after"]["SB9"] == {
        "domain": "D",
        "receptacle": "connected",
        "occupant": "configured",
        "condition": "ok",
    }

    first = fleet.play(EXAMPLE)
    assert first.returncode == 0, first.stdout + first.stderr
    assert stats(first) == {h: (2, 0) for h in HOSTS}
    for h in HOSTS:
        assert fleet.board(h, "SB4") == ("D", "connected", "configured")
        assert fleet.board(h, "SB9") == ("D", "connected", "configured")
        assert fleet.board(h, "IO4") == ("D", "connected", "unconfigured")

    second = fleet.play(EXAMPLE)
    assert second.returncode == 0, second.stdout + second.stderr
    assert stats(second) == {h: (0, 0) for h in HOSTS}


def test_one_host_failing_leaves_the_others_done(fleet):
    # p3's SB9 went to domain F meanwhile; p2's SB4 was disconnected, so
    # board_info's facts skip its task there.
    fleet.rapcm("p3", "-d", "F", "assign", "SB9")
    fleet.rapcm("p2", "-d", "D", "-y", "disconnect", "SB4")
    out = fleet.play(EXAMPLE, callback="default")
    assert out.returncode != 0
    assert '"msg": "apply SB9: cannot get there: SB9: it belongs to domain F"' in out.stdout, out.stdout
    recap = out.stdout[out.stdout.index("PLAY RECAP") :]
    assert "p3 " in recap and "failed=1" in recap.split("p3 ")[1].splitlines()[0]
    for h in ("p1", "p2"):
        assert fleet.board(h, "SB9") == ("D", "connected", "configured")
    assert fleet.board("p2", "SB4") == ("D", "disconnected", "unconfigured")
    assert fleet.board("p1", "SB4") == ("D", "connected", "configured")
    assert fleet.board("p3", "SB9") == ("F", "disconnected", "unconfigured")


def test_the_modules_documentation_renders(collections):
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=str(collections))
    for module in ("board", "state", "board_info"):
        out = subprocess.run(
            ["ansible-doc", f"tavo.platform.{module}"], env=env, capture_output=True, text=True, timeout=PLAY_LIMIT
        )
        assert out.returncode == 0, out.stderr
        assert "EXAMPLES:" in out.stdout and "runtime_dir" in out.stdout
    board = subprocess.run(
        ["ansible-doc", "tavo.platform.board"], env=env, capture_output=True, text=True, timeout=PLAY_LIMIT
    ).stdout
    assert "answered yes by" in board.replace("\n        ", " ")


BOARD_PLAY = """
- hosts: platforms
  gather_facts: false
  tasks:
    - name: SB3 given up
      tavo.platform.board:
        domain: D
        name: sb3
        assigned: false
        runtime_dir: "{{ tavo_runtime_dir }}"
      register: given_up

    - name: What the agent asked
      ansible.builtin.assert:
        that: given_up.confirmations == ['Unconfigure SB3 (4 CPUs, 8192 MB memory) in domain D?']
      when: given_up.changed and not ansible_check_mode
"""


def test_board_gives_up_a_board_with_diff_and_check(fleet):
    play = os.path.join(fleet.dir, "board.yml")
    with open(play, "w") as f:
        f.write(BOARD_PLAY)
    check = fleet.play(play, "--check", "--diff")
    assert check.returncode == 0, check.stdout + check.stderr
    result = task_results(check, "SB3 given up")["p1"]
    assert result["changed"] is True
    assert result["moves"] == ["SB3: unconfigure in domain D (configured -> unconfigured)", "SB3: unassign in domain D (D -> -)"]
    assert result["diff"]["after"]["SB3"]["domain"] == "none"
    assert result["diff"]["after"]["SB3"]["occupant"] == "unconfigured"
    assert fleet.board("p1", "SB3") == ("D", "connected", "configured")

    done = fleet.play(play, "--diff")
    assert done.returncode == 0, done.stdout + done.stderr
    assert stats(done) == {h: (1, 0) for h in HOSTS}
    result = task_results(done, "SB3 given up")["p2"]
    assert result["diff"]["before"]["SB3"]["domain"] == "D"
    assert result["diff"]["after"]["SB3"] == {
        "domain": "none",
        "receptacle": "connected",
        "occupant": "unconfigured",
        "condition": "ok",
    }
    for h in HOSTS:
        assert fleet.board(h, "SB3") == ("-", "connected", "unconfigured")
    again = fleet.play(play)
    assert stats(again) == {h: (0, 0) for h in HOSTS}


def test_check_mode_fails_a_board_that_cannot_get_there(fleet):
    play = os.path.join(fleet.dir, "empty.yml")
    with open(play, "w") as f:
        f.write(
            "- hosts: p1\n  gather_facts: false\n  tasks:\n"
            "    - tavo.platform.board: {domain: D, name: SB6, occupant: configured, runtime_dir: '{{ tavo_runtime_dir }}'}\n"
        )
    out = fleet.play(play, "--check", callback="default")
    assert out.returncode != 0
    assert "apply SB6: cannot get there: SB6: the receptacle is empty" in out.stdout, out.stdout


def test_board_never_gives_up_another_domains_board(fleet):
    play = os.path.join(fleet.dir, "other.yml")
    with open(play, "w") as f:
        f.write(
            "- hosts: p1\n  gather_facts: false\n  tasks:\n"
            "    - tavo.platform.board: {domain: D, name: SB8, assigned: false, runtime_dir: '{{ tavo_runtime_dir }}'}\n"
        )
    owner = fleet.board("p1", "SB8")
    assert owner[0] not in ("D", "-")
    out = fleet.play(play, callback="default")
    assert out.returncode != 0
    assert f"SB8: it belongs to domain {owner[0]}, not D" in out.stdout, out.stdout
    assert fleet.board("p1", "SB8") == owner
