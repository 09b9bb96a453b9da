# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""pyzmq and qel in one process share the machine's one libzmq, whichever is imported first.

Each case runs in a fresh python3, as a user's program starts: a pyzmq socket pair and a
pair of qel ports each pass a message, and the process maps one libzmq, which CZMQ (loaded
by qel) uses too. Regression: with a private libzmq of the same SONAME, `import zmq` first
bound qel to Debian's libzmq (undefined symbol zmq_socket_monitor_versioned)."""
import json
import os
import subprocess
import sys

import pytest

from conftest import child_env

CHILD = """
import FIRST
import SECOND
import json

ctx = zmq.Context()
a = ctx.socket(zmq.PAIR)
a.bind("tcp://127.0.0.1:*")
b = ctx.socket(zmq.PAIR)
b.connect(a.getsockopt_string(zmq.LAST_ENDPOINT))
b.send(b"from pyzmq")
a.setsockopt(zmq.RCVTIMEO, 5000)
pyzmq_got = a.recv()

server = qel.Port("srv", qel.SERVER)
server.bind("tcp://127.0.0.1:*")
address = server.do_binds()["qel.port.srv.address"]
server.online()
client = qel.Port("cli", qel.CLIENT)
client.connect(address)
client.online()
client.send(qel.Message("DATA", qel.MessageLevel.warning), timeout=5)
qel_got = server.recv(timeout=5).form()

maps = open("/proc/self/maps").read().splitlines()
def mapped(name):
    return sorted({l.split()[-1] for l in maps if "/" in l and name in l.split()[-1]})
print(json.dumps({"pyzmq": pyzmq_got.decode(), "qel": qel_got, "libzmq": mapped("libzmq.so"),
                  "czmq": mapped("libczmq.so"), "zmq_version": zmq.zmq_version()}))
client.offline(); server.offline()
a.close(0); b.close(0); ctx.term()
"""


@pytest.mark.parametrize("first,second", [("zmq", "qel"), ("qel", "zmq")])
def test_pyzmq_and_qel_share_one_libzmq(first, second):
    out = subprocess.run([sys.executable, "-c", CHILD.replace("FIRST", first).replace("SECOND", second)],
                         capture_output=True, text=True, env=child_env(), timeout=60)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    assert seen["pyzmq"] == "from pyzmq"
    assert seen["qel"] == "DATA"
    assert len(seen["libzmq"]) == 1, seen["libzmq"]
    assert len(seen["czmq"]) == 1, seen["czmq"]
    # CZMQ's libzmq is the one mapped: the process has no second copy to bind it to.
    deps = subprocess.run(["ldd", seen["czmq"][0]], capture_output=True, text=True).stdout
    zmq_line = [l for l in deps.splitlines() if "libzmq.so" in l]
    assert zmq_line, deps
    czmq_zmq = os.path.realpath(zmq_line[0].split("=>")[1].split()[0])
    assert czmq_zmq in [os.path.realpath(p) for p in seen["libzmq"]], (czmq_zmq, seen["libzmq"])
