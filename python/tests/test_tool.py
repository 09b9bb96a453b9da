# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""python3 -m qel send/recv against the C++ qel program, both ways: the same options,
output and exit statuses."""
import re
import signal
import subprocess
import time

import pytest

import qel
from conftest import QEL_APP, python_tool, start, unique

CPP = [QEL_APP]
PY = python_tool()


def wait_for_line(proc, pattern, limit=15.0):
    """Reads proc's stderr until a line matches; returns the lines read."""
    lines = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        lines.append(line)
        if re.search(pattern, line):
            return lines
    raise AssertionError(f"no line matching {pattern!r} in {lines!r}")


def finish(proc, limit=30):
    try:
        out, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError(f"{proc.args} did not end: {err[-2000:]}")
    return proc.returncode, out, err


@pytest.mark.parametrize("giver, taker", [(PY, CPP), (CPP, PY), (PY, PY)],
                         ids=["python-to-cpp", "cpp-to-python", "python-to-python"])
def test_a_flow_between_the_programs_completes(giver, taker):
    name = unique("taker")
    recv = start(taker + ["recv", "--name", name, "--credit", "4"])
    try:
        wait_for_line(recv, f"node {name} waiting on port flow")
        send = start(giver + ["send", name, "--count", "300", "--size", "1500", "--name", unique("giver")])
        rc, out, err = finish(send)
        assert rc == 0, err
        assert re.fullmatch(r"sent 300 messages, 450000 bytes in [0-9.]+ s: [0-9]+ msg/s, [0-9.]+ MB/s\n", out)
        assert "sending 300 x 1500 B to " + name + "/flow, credit 4" in err
        rc, out, err = finish(recv)
        assert rc == 0, err
        assert re.fullmatch(r"received 300 messages, 450000 bytes in [0-9.]+ s: [0-9]+ msg/s, [0-9.]+ MB/s\n", out)
    finally:
        if recv.poll() is None:
            recv.kill()
            recv.wait()


def run(cmd, limit=30):
    return finish(start(cmd), limit)


@pytest.mark.parametrize("args", [["send"], ["send", "x", "--credit", "0"], ["recv", "--timeout", "x"],
                                  ["send", "x", "--size", str((1 << 30) + 1)], ["launch"]],
                         ids=["no-node", "credit-0", "timeout-not-a-number", "size-too-large", "unknown"])
def test_usage_errors_exit_2_with_nothing_on_stdout(args):
    for tool in (CPP, PY):
        rc, out, err = run(tool + args)
        assert (rc, out) == (2, ""), (tool, err)
        assert err


def test_version_and_help_match_the_program():
    assert run(PY + ["--version"])[:2] == run(CPP + ["--version"])[:2] == (0, f"qel {qel.__version__}\n")
    for sub in ("send", "recv"):
        rc, out, _ = run(PY + [sub, "--help"])
        assert rc == 0
        for option in ("--port", "--credit", "--name", "--timeout"):
            assert option in out


def test_a_node_that_is_absent_fails_alike():
    absent = unique("absent")
    last = []
    for tool in (CPP, PY):
        rc, out, err = run(tool + ["send", absent, "--timeout", "300", "--name", unique("giver")])
        assert (rc, out) == (1, "")
        last.append(err.strip().splitlines()[-1])
    assert last[0] == last[1] == f"qel send: timed out waiting for node {absent} for port flow"


@pytest.mark.parametrize("interrupted", ["giver", "taker"])
@pytest.mark.parametrize("python_end", ["giver", "taker"])
def test_sigint_ends_with_130_and_tells_the_other_end(interrupted, python_end):
    name = unique("taker")
    taker = start((PY if python_end == "taker" else CPP) + ["recv", "--name", name])
    giver = None
    try:
        wait_for_line(taker, f"node {name} waiting on port flow")
        giver = start((PY if python_end == "giver" else CPP) +
                      ["send", name, "--count", "100000000", "--size", "64", "--name", unique("giver")])
        wait_for_line(giver, "sending 100000000 x 64 B")
        time.sleep(0.5)
        (giver if interrupted == "giver" else taker).send_signal(signal.SIGINT)
        g = finish(giver)
        t = finish(taker)
        mine, other = (g, t) if interrupted == "giver" else (t, g)
        assert mine[0] == 130 and mine[1] == "", mine[2][-500:]
        verb = "send" if interrupted == "giver" else "recv"
        assert re.search(rf"qel {verb}: interrupted after \d+", mine[2].strip().splitlines()[-1])
        assert other[0] == 1 and other[1] == ""
        said = other[2].strip().splitlines()[-1]
        if interrupted == "giver":
            assert re.fullmatch(r"qel recv: the giver on port flow was interrupted after \d+ messages", said)
        else:
            assert re.fullmatch(rf"qel send: node {name} port flow ended the flow after \d+ of 100000000 messages",
                                said)
    finally:
        for p in (taker, giver):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
