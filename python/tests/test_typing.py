# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""Stubs and signatures: the generated .pyi types the examples under mypy --strict, and
inspect.signature works on the package's methods."""
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import qel
from conftest import ROOT

PACKAGE = pathlib.Path(qel.__file__).parent
HERE = pathlib.Path(__file__).parent


def mypy(*paths):
    env = dict(os.environ, MYPYPATH=str(PACKAGE.parent))
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(HERE / "mypy.ini"),
                           "--no-incremental", "--cache-dir", os.devnull, *map(str, paths)],
                          capture_output=True, text=True, env=env, timeout=240)


needs_mypy = pytest.mark.skipif(subprocess.run([sys.executable, "-c", "import mypy"]).returncode != 0,
                                reason="python3-mypy is not installed (scripts/setup.sh installs it)")


@needs_mypy
def test_the_package_has_stubs_and_says_it_is_typed():
    assert (PACKAGE / "py.typed").is_file()
    stub = (PACKAGE / "_qel" / "__init__.pyi").read_text()
    for line in ("class Port:", "def recv(self, msg: Optional[Message] = ..., timeout: Optional[float] = ...) -> Message",
                 "class Security:", "def curve(cert_file: str, allow: str) -> Security"):
        assert line in stub


@needs_mypy
def test_the_examples_pass_mypy_strict():
    out = mypy(*sorted((ROOT / "python" / "examples").glob("*.py")))
    assert out.returncode == 0, out.stdout + out.stderr


@needs_mypy
def test_mypy_finds_a_wrong_argument(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text('import qel\n\nqel.Port("p", qel.SERVER).recv(timeout="1")\n')
    out = mypy(bad)
    assert out.returncode == 1 and 'incompatible type "str"' in out.stdout, out.stdout


@pytest.mark.parametrize("fn, params", [
    (qel.Port.recv, ["self", "msg", "timeout"]),
    (qel.Port.send, ["self", "msg", "timeout", "remote_id", "copy"]),
    (qel.Flow.put, ["self", "dat"]),
    (qel.Peer.waitfor, ["self", "nickname", "timeout", "empty_on_timeout"]),
    (qel.Security.curve, ["cert_file", "allow"]),
    (qel.domo.Client.recv, ["self", "timeout"]),
    (qel.asyncio.Port.recv, ["self", "timeout"]),
    (qel.asyncio.Flow.get, ["self"]),
], ids=lambda v: getattr(v, "__qualname__", "") if callable(v) else "")
def test_inspect_signature_shows_the_parameters(fn, params):
    # Regression: inspect.signature(qel.Port.recv) raised ValueError.
    assert list(inspect.signature(fn).parameters) == params


def test_every_method_of_one_signature_has_one():
    missing = []
    for cls in (qel.Port, qel.Node, qel.Peer, qel.Flow, qel.Message, qel.Security, qel.domo.Client,
                qel.domo.Worker, qel.domo.Broker, qel.Poller, qel.GossipHub):
        for name, attr in vars(cls).items():
            if name.startswith("_") or not callable(attr) and not isinstance(attr, staticmethod):
                continue
            doc = getattr(attr, "__doc__", "") or ""
            if doc.startswith("Overloaded function"):
                continue
            try:
                inspect.signature(getattr(cls, name))
            except (ValueError, TypeError):
                missing.append(f"{cls.__name__}.{name}")
    assert missing == []
