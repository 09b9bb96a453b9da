# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""Shared by the Python tests: where the programs are, unique node names, child processes.

Run by ctest inside the suite's private network namespace (scripts/isolate.sh), so the
discovery of the tests that use nodes stays on loopback."""
import itertools
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(os.environ.get("QEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
QEL_APP = os.environ.get("QEL_APP", str(ROOT / "build" / "apps" / "qel"))

_serial = itertools.count()


def unique(name):
    """A node name no other test (of any program running in the namespace) uses."""
    return f"py-{name}-{os.getpid()}-{next(_serial)}"


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def python_tool(*args):
    """The command line of python3 -m qel."""
    return [sys.executable, "-m", "qel", *args]


def start(cmd, **kw):
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=child_env(), **kw)


@pytest.fixture
def server_client():
    """A bound SERVER port and a CLIENT port connected to it, both online."""
    import qel
    server = qel.Port("srv", qel.SERVER)
    server.bind("tcp://127.0.0.1:*")
    address = server.do_binds()["qel.port.srv.address"]
    server.online()
    client = qel.Port("cli", qel.CLIENT)
    client.connect(address)
    client.online()
    yield server, client
    client.offline()
    server.offline()
