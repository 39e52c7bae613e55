"""The README's Python example, as written there, against three platforms."""

import os
import subprocess
import sys
import tempfile

from tavo_daemon import LIMIT, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
EXAMPLE = os.path.join(ROOT, "python", "examples", "fleet.py")


def test_the_readme_shows_the_examples_as_they_are():
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    for path in (EXAMPLE, os.path.join(ROOT, "ansible", "examples", "fleet.yml")):
        with open(path) as f:
            assert f.read() in readme, path + " differs from the README's copy"


def test_the_python_example_brings_three_platforms_to_one_state():
    work = tempfile.mkdtemp(prefix="tavo-example.")
    roots = [os.path.join(work, n) for n in ("p1", "p2", "p3")]
    daemons = []
    try:
        for r in roots:
            os.mkdir(r, 0o700)
            daemons.append(Daemon(r))
        # p3's SB9 belongs to domain F: that platform fails, the others go on.
        env = dict(os.environ, TAVO_RUNTIME_DIR=roots[2])
        subprocess.run([os.environ.get("RAPCM", "rapcm"), "-d", "F", "assign", "SB9"], env=env, check=True, timeout=LIMIT)

        def run():
            out = subprocess.run(
                [sys.executable, EXAMPLE, *roots], capture_output=True, text=True, timeout=LIMIT * 4, cwd=work
            )
            assert out.returncode == 0, out.stderr
            return out.stdout.splitlines()

        assert run() == [
            f"{roots[0]}: 2 boards done",
            f"{roots[1]}: 2 boards done",
            f"{roots[2]}: failed (InvalidArgument): apply SB9: cannot get there: SB9: it belongs to domain F",
        ]
        assert run()[:2] == [f"{roots[0]}: no changes", f"{roots[1]}: no changes"]
    finally:
        for d in daemons:
            d.stop()
        subprocess.run(["rm", "-rf", work], check=False)


def readme_section(title):
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    start = text.index(title)
    end = text.find("\n### ", start + len(title))
    return text[start:end]


def test_the_readme_plan_and_apply_run_as_written():
    section = readme_section("### A desired state: rapcm plan and apply")
    wanted = section.split("```json\n", 1)[1].split("```", 1)[0]
    runs, block = [], False
    for line in section.splitlines():
        if line.startswith("```"):
            block = not block
            continue
        if block and line.startswith("$ rapcm "):
            runs.append((line[len("$ rapcm ") :].split(), []))
        elif block and runs and line:
            runs[-1][1].append(line)
    assert [args for args, _ in runs] == [["plan", "wanted.json"], ["apply", "wanted.json"], ["apply", "wanted.json"]]
    work = tempfile.mkdtemp(prefix="tavo-readme.")
    try:
        with open(os.path.join(work, "wanted.json"), "w") as f:
            f.write(wanted)
        env = dict(os.environ, TAVO_RUNTIME_DIR=os.path.join(work, "root"))
        for args, expected in runs:
            out = subprocess.run(
                [os.environ.get("RAPCM", "rapcm"), *args], cwd=work, env=env, capture_output=True, text=True, timeout=LIMIT
            )
            assert out.returncode == 0, out.stderr
            assert out.stdout.splitlines() == expected
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
