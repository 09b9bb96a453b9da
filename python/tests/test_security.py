# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""Secure mode from Python: every object takes the security its C++ class takes, and the
process's (QEL_CURVE_CERT/ALLOW) by default, the broker included."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import qel
from qel import domo
from conftest import child_env


@pytest.fixture
def keys(tmp_path):
    """Key pairs broker, worker, client (all admitted) and a stranger (not admitted)."""
    allow = tmp_path / "allow"
    allow.mkdir()
    for name in ("broker", "worker", "client", "stranger"):
        qel.keygen(str(tmp_path / name))
        if name != "stranger":
            shutil.copy(tmp_path / name, allow)
    return tmp_path


def sec(keys, name):
    return qel.Security.curve(str(keys / f"{name}_secret"), str(keys / "allow"))


def test_security_mirrors_the_cpp_value(keys):
    plain = qel.Security.plain()
    assert not plain.secure() and not plain and plain.public_key() == "" and plain.allow() == ""
    s = sec(keys, "client")
    assert s.secure() and len(s.public_key()) == 40 and s.allow() == str(keys / "allow")
    assert qel.read_server_key(str(keys / "client")) == s.public_key()
    assert qel.Security.transient().secure()
    assert isinstance(qel.Security.standard(), qel.Security)


@pytest.mark.parametrize("cert, allow, text", [
    ("absent_secret", "allow", "absent"),
    ("client_secret", "", "allow"),
], ids=["no-certificate", "empty-allow"])
def test_a_bad_setting_is_a_runtime_error_that_names_it(keys, cert, allow, text):
    with pytest.raises(RuntimeError, match=text):
        qel.Security.curve(str(keys / cert), str(keys / allow) if allow else "")


@pytest.mark.parametrize("make", [
    lambda s: qel.Port("p", qel.SERVER, security=s),
    lambda s: qel.Node("n", 1, "127.0.0.1", security=s),
], ids=["Port", "Node"])
def test_ports_and_nodes_keep_the_security_given(keys, make):
    s = sec(keys, "worker")
    assert make(s).security().public_key() == s.public_key()


def test_security_must_be_a_security():
    with pytest.raises(TypeError, match="qel.Security"):
        qel.Port("p", qel.SERVER, security="curve")


def test_a_secure_gossip_hub_and_peer_start(keys):
    with qel.GossipHub("tcp://127.0.0.1:*", security=sec(keys, "broker")) as hub:
        assert hub.endpoint().startswith("tcp://127.0.0.1:")
        assert hub.serve(0.05) == [] and hub.size() == 0


def test_a_secure_broker_serves_admitted_keys_only(keys):
    with domo.Broker("tcp://127.0.0.1:*", security=sec(keys, "broker")) as broker:
        import threading
        t = threading.Thread(target=broker.start)
        t.start()
        key = sec(keys, "broker").public_key()
        with domo.echo_worker(broker.endpoint(), server_key=str(keys / "broker"), security=sec(keys, "worker")):
            with domo.Client(broker.endpoint(), server_key=key, security=sec(keys, "client")) as c:
                c.send("echo", [b"x"])
                assert c.recv(timeout=5) == [b"x"]
            with domo.Client(broker.endpoint(), server_key=key, security=sec(keys, "stranger")) as c:
                c.send("echo", [b"x"])
                with pytest.raises(TimeoutError):
                    c.recv(timeout=0.5)
        broker.close()  # stops start() on the other thread first
        t.join(5)
        assert not t.is_alive()


def test_a_secure_client_needs_the_broker_key(keys):
    with pytest.raises(RuntimeError, match="server key"):
        domo.Client("tcp://127.0.0.1:9", security=sec(keys, "client"))


# Regression (issue 31, item 7): with QEL_CURVE_CERT/ALLOW set, qel.domo.Broker served
# plain; a plain client got answers and a plain worker registered.
BROKER_UNDER_ENV = """
import threading
import qel
from qel import domo
broker = domo.Broker("tcp://127.0.0.1:*")
t = threading.Thread(target=broker.start)
t.start()
key = qel.Security.standard().public_key()
plain = qel.Security.plain()
worker = domo.Worker(broker.endpoint(), "plainsvc", security=plain)
worker.set_heartbeat(0.2)
for _ in range(3):
    worker.recv()  # a registration that would have reached a plain broker by now
with domo.Client(broker.endpoint(), security=plain) as c:
    c.send("mmi.service", [b"echo"])
    try:
        print("plain client:", c.recv(timeout=0.5))
    except TimeoutError:
        print("plain client: no answer")
with domo.Client(broker.endpoint(), server_key=key) as c:
    c.send("mmi.service", [b"plainsvc"])
    print("plain worker:", c.recv(timeout=5))
broker.close()
t.join()
"""


def test_a_python_broker_takes_the_process_security(keys):
    env = child_env()
    env["QEL_CURVE_CERT"] = str(keys / "broker_secret")
    env["QEL_CURVE_ALLOW"] = str(keys / "allow")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(BROKER_UNDER_ENV)], capture_output=True,
                         text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["plain client: no answer", "plain worker: [b'404']"]
    assert "no CURVE handshake" in out.stderr  # the refusals are logged
