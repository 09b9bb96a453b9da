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
        last.append(without_seen(err.strip().splitlines()[-1]))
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


@pytest.fixture
def taker_node():
    """A C++ taker for the programs to see (peers) or give to (send)."""
    name = unique("seen")
    recv = start(CPP + ["recv", "--name", name])
    wait_for_line(recv, f"node {name} waiting on port flow")
    yield name
    recv.send_signal(signal.SIGINT)
    finish(recv)


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


def without_seen(line):
    """The line without its "; the nodes seen: ..." tail: which other nodes (of tests running
    beside this one) a program saw in its time differs from run to run."""
    return re.sub(r"; the nodes seen: [^;]*$", "", line)


# One table for both programs: each case's status, stdout and last stderr line, the same
# from either (with {taker} the name of a node present and {absent} one that is not).
CASES = {
    "peers-once": (["peers", "--once", "--wait", "700"], 0,
                   r"(?s)(.*\n)?\* {taker}  \([0-9A-F]{{32}}\)\n    port flow             SERVER   tcp://\S+\n"
                   r"(.*\n)?\d+ node\(s\)\n", ""),
    "peers-json": (["peers", "--once", "--json", "--wait", "700"], 0,
                   r'(?s)(.*\n)?\{{"headers":\{{\}},"name":"{taker}","ports":\{{"flow":\{{"addresses":\["tcp://\S+"\],'
                   r'"headers":\{{\}},"socket":"SERVER"\}}\}},"uuid":"[0-9A-F]{{32}}"\}}\n(.*\n)?', ""),
    "quiet-absent": (["-q", "send", "{absent}", "--timeout", "300"], 1, "",
                     "qel send: timed out waiting for node {absent} for port flow"),
    "command-quiet": (["send", "{absent}", "-qq", "--timeout", "300"], 1, "",
                      "qel send: timed out waiting for node {absent} for port flow"),
    "stats-send": (["send", "{fresh}", "--count", "20000", "--size", "64", "--stats", "0.1"], 0,
                   r"sent 20000 messages, 1280000 bytes in .*\n", None),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_table_of_commands_gives_the_same_from_both_programs(case, taker_node):
    args, status, out_pattern, err_line = CASES[case]
    absent = unique("absent")
    fill = {"taker": taker_node, "absent": absent}
    seen = []
    for tool in (CPP, PY):
        if "{fresh}" in args:  # a taker takes one flow: one for each program
            fill["fresh"] = unique("fresh")
            taker = start(CPP + ["recv", "--name", fill["fresh"]])
            wait_for_line(taker, f"node {fill['fresh']} waiting on port flow")
        line = [a.format(**fill) for a in args] + (["--name", unique("me")] if args[0] != "-q" else [])
        rc, out, err = run(tool + line)
        if "{fresh}" in args:
            assert finish(taker)[0] == 0
        assert rc == status, (tool, err[-1000:])
        assert re.fullmatch(out_pattern.format(**fill), out), (tool, out)
        if err_line is not None:
            assert without_seen(last_line(err)) == err_line.format(**fill), (tool, err[-1000:])
        if case == "stats-send":
            assert re.search(r"^stats: \d+ msg/s, [0-9.]+ MB/s, \d+ credit stalls$", err, re.M), (tool, err)
        seen.append(without_seen(last_line(err)))
    assert seen[0] == seen[1] or err_line is None


def test_v_and_q_move_the_log_level_alike():
    absent = unique("absent")
    counts = {}
    for key, tool in (("cpp", CPP), ("py", PY)):
        for flags in ([], ["-vv"], ["-qqq"]):
            rc, _, err = run(tool + flags + ["send", absent, "--timeout", "300", "--name", unique("me")])
            assert rc == 1
            counts[key, tuple(flags)] = len(err.strip().splitlines())
        # trace shows more than the default; critical only the result line
        assert counts[key, ("-vv",)] > counts[key, ()] >= counts[key, ("-qqq",)] == 1, counts


@pytest.mark.parametrize("command", ["recv", "peers"])
def test_sigint_ends_both_programs_even_when_started_with_sigint_ignored(command):
    # Regression: started as a script's background job (SIGINT ignored), python3 -m qel
    # never ended on SIGINT; the C++ program installs its own handler.
    results = []
    for tool in (CPP, PY):
        name = unique("ignored")
        args = ["recv", "--name", name] if command == "recv" else ["peers", "--name", name]
        proc = subprocess.Popen(tool + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=start.__globals__["child_env"](),
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        if command == "recv":
            wait_for_line(proc, f"node {name} waiting on port flow")
        else:
            time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        rc, out, err = finish(proc, 10)
        results.append((rc, last_line(err)))
    assert results[0][0] == results[1][0] == 130
    assert results[0][1] == results[1][1], results
