# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""docs/python.md quotes every file of python/examples/ whole, and each of them runs and
prints what the page says."""
import pathlib
import re
import subprocess
import sys
import time

import pytest

from conftest import ROOT, child_env

DOC = ROOT / "docs" / "python.md"
EXAMPLES = sorted((ROOT / "python" / "examples").glob("*.py"))


def run(name, limit=30):
    return subprocess.run([sys.executable, str(ROOT / "python" / "examples" / name)], capture_output=True,
                          text=True, timeout=limit, env=child_env())


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_the_page_quotes_the_file_whole(path):
    rel = path.relative_to(ROOT).as_posix()
    assert f"<!-- file: {rel} -->\n```python\n{path.read_text()}```\n" in DOC.read_text()


def test_the_page_quotes_no_file_that_does_not_exist():
    for rel in re.findall(r"<!-- file: (\S+) -->", DOC.read_text()):
        assert (ROOT / rel).is_file(), rel


def test_tensors_prints_what_the_page_says():
    out = run("tensors.py")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[1:] == ["int16 (2, 3) False [[0, 1, 2], [3, 4, 5]]", "complex128 () (1+2j)", "BufferError"]
    assert lines[0].startswith('{"TENS":{"tensors":[{"dtype":"i","part":0,"shape":[2,3],"word":2}')


def test_majordomo_prints_the_replies_and_the_time_out():
    out = run("majordomo.py")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[b'hello', b'world']", "[b'SHOUT']",
                                       "TimeoutError: qel::domo::Client timeout"]


def test_threads_prints_the_notes():
    out = run("threads.py")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["['note 0', 'note 1', 'note 2']", "TimeoutError"]


def test_giver_and_taker_find_each_other_and_move_ten_tensors():
    examples = ROOT / "python" / "examples"
    taker = subprocess.Popen([sys.executable, str(examples / "taker.py")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        time.sleep(0.5)
        giver = run("giver.py")
        assert giver.returncode == 0, giver.stderr
        out, err = taker.communicate(timeout=30)
        assert taker.returncode == 0, err
        assert out.splitlines() == [f"{i + 1} float32 (2, 3) {float(i)}" for i in range(10)]
    finally:
        if taker.poll() is None:
            taker.kill()
            taker.wait()


def test_secure_flow_moves_the_words_and_refuses_the_plain_port():
    out = run("secure_flow.py")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["taken: [b'one', b'two']", "plain port: TimeoutError"]
    assert "no CURVE handshake" in out.stderr


def test_secure_broker_answers_its_client_and_not_the_stranger():
    out = run("secure_broker.py")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[b'secret', b'words']",
                                       "stranger: TimeoutError: qel::domo::Client timeout"]
