# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""Majordomo from Python: the actors, a Python worker behind a Python broker, time-outs."""
import threading
import time

import pytest

import qel
from qel import domo


def free_endpoint():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"tcp://127.0.0.1:{port}"


@pytest.fixture
def broker():
    with domo.broker_actor(free_endpoint()) as b:
        yield b.address


@pytest.mark.parametrize("family", [(qel.ROUTER, qel.DEALER), (qel.SERVER, qel.CLIENT)],
                         ids=["router-dealer", "server-client"])
@pytest.mark.parametrize("body", [[b"hello", b"", b"world"], [b""], [bytes(range(256)) * 100]],
                         ids=["three", "one-empty", "large"])
def test_echo_worker_returns_every_frame(family, body):
    served, peers = family
    with domo.broker_actor(free_endpoint(), served) as b, domo.echo_worker(b.address, peers):
        client = domo.Client(b.address, peers)
        client.send("echo", body)
        assert client.recv(timeout=5) == body


def test_a_python_worker_serves_behind_a_python_broker():
    b = domo.Broker("tcp://127.0.0.1:*")
    serving = threading.Thread(target=b.start)
    serving.start()
    try:
        endpoint = b.endpoint()
        worker = domo.Worker(endpoint, "upper")
        replies = []

        def serve():
            reply = None
            for _ in range(2):
                request = worker.work(reply)
                reply = [f.upper() for f in request]
            worker.send(reply)

        w = threading.Thread(target=serve)
        w.start()
        client = domo.Client(endpoint)
        for word in (b"abc", b"xyz"):
            client.send("upper", [word, b"q"])
            replies.append(client.recv(timeout=5))
        w.join()
        assert replies == [[b"ABC", b"Q"], [b"XYZ", b"Q"]]
        assert b.stats() == {"dropped_requests": 0, "expired_requests": 0, "lost_requests": 0,
                             "dropped_replies": 0, "undeliverable_replies": 0}
    finally:
        b.stop()
        serving.join()


def test_a_request_for_an_absent_service_expires_under_start():
    """Regression: start() scheduled its heartbeat passes on now_ms()'s wall clock while the
    broker compares them with its steady clock, so no pass ever ran and a request for an
    absent service was never expired."""
    b = domo.Broker("tcp://127.0.0.1:*", request_max_age=0.2, heartbeat_interval=0.05)
    serving = threading.Thread(target=b.start)
    serving.start()
    try:
        client = domo.Client(b.endpoint())
        client.send("absent", [b"x"])

        def expired():
            return qel.metrics.sum(qel.metrics.snapshot(), "qel_broker_requests_expired_total")

        # The broker's counters may be read while it runs; its stats() only once it stopped.
        deadline = time.monotonic() + 10  # far below the default age limit of 60 s
        while expired() < 1 and time.monotonic() < deadline:
            time.sleep(0.02)
    finally:
        b.stop()
        serving.join()
    assert b.stats()["expired_requests"] == 1


def test_no_reply_is_a_timeout_error_with_the_client_text(broker):
    client = domo.Client(broker)
    client.send("nobody", [b"x"])
    with pytest.raises(TimeoutError, match="^qel::domo::Client timeout$"):
        client.recv(timeout=0.2)
    assert client.timeout() == 2.5  # a recv's own time-out is for that call only


def test_mmi_service_tells_whether_a_service_has_a_worker(broker):
    with domo.echo_worker(broker):
        client = domo.Client(broker)

        def ask(service):
            client.send("mmi.service", [service])
            return client.recv(timeout=5)

        # The worker's READY may still be on its way to the broker.
        deadline = time.monotonic() + 5
        while ask(b"echo") != [b"200"] and time.monotonic() < deadline:
            time.sleep(0.02)
        assert ask(b"echo") == [b"200"]
        assert ask(b"absent") == [b"404"]


def test_wrong_socket_kinds_raise_the_library_errors():
    with pytest.raises(RuntimeError, match="requires SERVER or ROUTER socket"):
        domo.Broker("tcp://127.0.0.1:*", qel.DEALER)
    with pytest.raises(RuntimeError, match="^worker must be given DEALER or CLIENT socket$"):
        domo.Worker("tcp://127.0.0.1:9", "svc", qel.ROUTER)


def test_a_python_broker_runs_its_heartbeat_passes_and_drops_a_silent_worker():
    # Regression: Broker.start() timed its heartbeat passes on the wall clock while the
    # library's clock is steady, so no pass ever ran and a silent worker stayed registered.
    with domo.Broker("tcp://127.0.0.1:*", heartbeat_interval=0.1) as b:
        serving = threading.Thread(target=b.start)
        serving.start()
        client = domo.Client(b.endpoint())

        def state():
            client.send("mmi.service", [b"quiet"])
            return client.recv(timeout=5)

        with domo.Worker(b.endpoint(), "quiet") as worker:
            worker.set_heartbeat(0.1)
            deadline = time.monotonic() + 5
            while state() != [b"200"] and time.monotonic() < deadline:
                worker.recv()
            assert state() == [b"200"]
        # closed without DISCONNECT: only the broker's heartbeat passes can notice
        deadline = time.monotonic() + 5
        while state() != [b"404"] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert state() == [b"404"]
        b.close()
        serving.join(5)


@pytest.mark.parametrize("io_threads", [1, 2])
def test_brokers_serve_on_the_io_threads_asked(io_threads):
    with domo.broker_actor(free_endpoint(), io_threads=io_threads) as b, \
            domo.echo_worker(b.address):
        client = domo.Client(b.address)
        for i in range(20):
            client.send("echo", [str(i).encode()])
        assert sorted(int(client.recv(timeout=5)[0]) for _ in range(20)) == list(range(20))


def test_no_io_thread_is_refused():
    with pytest.raises(ValueError, match="io_threads"):
        domo.Broker("tcp://127.0.0.1:*", io_threads=0)
    with pytest.raises(ValueError, match="io_threads"):
        domo.broker_actor(free_endpoint(), io_threads=0)
