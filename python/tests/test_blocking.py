# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""Blocking calls: the GIL is released while they wait, and SIGINT ends each of them with
KeyboardInterrupt within 200 ms, the process's signal handling staying Python's."""
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import qel
from conftest import child_env, unique


def test_a_blocked_recv_lets_other_python_threads_run(server_client):
    server, _ = server_client
    counter = [0]
    done = threading.Event()

    def count():
        while not done.is_set():
            counter[0] += 1

    t = threading.Thread(target=count)
    t.start()
    time.sleep(0.05)
    before = counter[0]
    with pytest.raises(TimeoutError):
        server.recv(timeout=0.5)
    during = counter[0] - before
    done.set()
    t.join()
    # A wait holding the GIL would leave the counter where it was (the interpreter cannot
    # switch threads inside a C call); released, it counts on for the whole half second.
    assert during > 10000


# Each child sets up, prints "ready", then blocks in one call. The parent sends SIGINT
# and the child prints the monotonic time at which KeyboardInterrupt reached it.
SETUP = {
    "Flow.get": """
        server = qel.Port("srv", qel.SERVER); server.bind("tcp://127.0.0.1:*")
        address = server.do_binds()["qel.port.srv.address"]; server.online()
        client = qel.Port("cli", qel.CLIENT); client.connect(address); client.online()
        giver = qel.Flow(client, qel.direction_e.extract, 2, None)
        t = threading.Thread(target=giver.bot); t.start()
        flow = qel.Flow(server, qel.direction_e.inject, 2, None); flow.bot(); t.join()
        block = flow.get
    """,
    "Port.recv": """
        server = qel.Port("srv", qel.SERVER); server.bind("tcp://127.0.0.1:*")
        server.do_binds(); server.online()
        block = server.recv
    """,
    "Client.recv": """
        broker = qel.domo.Broker("tcp://127.0.0.1:*")
        client = qel.domo.Client(broker.endpoint())
        client.send("nobody", [b"hello"])
        block = lambda: client.recv(timeout=60)
    """,
    "Peer.waitfor": """
        peer = qel.Peer(NAME)
        block = lambda: peer.waitfor(NAME + "-absent", None)
    """,
    "Peer.poll": """
        peer = qel.Peer(NAME)
        block = lambda: [peer.poll(None) for _ in iter(int, 1)]
    """,
    "Node.online": """
        node = qel.Node(NAME, 1, "127.0.0.1")
        node.port("in", qel.CLIENT).connect(NAME + "-absent", "out")
        block = node.online
    """,
    "Broker.start": """
        broker = qel.domo.Broker("tcp://127.0.0.1:*")
        block = broker.start
    """,
    "Worker.work": """
        broker = qel.domo.broker_actor("tcp://127.0.0.1:" + str(FREE))
        worker = qel.domo.Worker(broker.address, "svc")
        block = worker.work
    """,
}

CHILD = """
import socket, sys, threading, time
import qel
NAME = {name!r}
s = socket.socket(); s.bind(("127.0.0.1", 0)); FREE = s.getsockname()[1]; s.close()
{setup}
print("ready", flush=True)
try:
    block()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("call", sorted(SETUP))
def test_sigint_raises_keyboard_interrupt_within_200_ms(call):
    code = CHILD.format(name=unique("sigint"), setup=textwrap.dedent(SETUP[call]))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                             env=child_env())
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)  # well inside the blocking call
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        try:
            out, _ = child.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{call} went on waiting after SIGINT")
        words = out.split()
        assert words[:1] == ["interrupted"], f"{call} ended with {out!r}"
        assert float(words[1]) - sent < 0.2
        assert child.returncode == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
