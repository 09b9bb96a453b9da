# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""What Python users expect of objects: with blocks, iteration, bytes and frames on a port,
Python's own exceptions for bad input."""
import pytest

import qel
from qel import domo
from conftest import unique


@pytest.mark.parametrize("make, use", [
    (lambda: domo.Client("tcp://127.0.0.1:9"), lambda c: c.timeout()),
    (lambda: domo.Worker("tcp://127.0.0.1:9", "svc"), lambda w: w.set_heartbeat(1.0)),
    (lambda: domo.Broker("tcp://127.0.0.1:*"), lambda b: b.endpoint()),
    (lambda: qel.Peer(unique("cm")), lambda p: p.nickname()),
    (lambda: qel.GossipHub("tcp://127.0.0.1:*"), lambda h: h.endpoint()),
], ids=["Client", "Worker", "Broker", "Peer", "GossipHub"])
def test_a_with_block_closes_the_object_and_a_closed_one_says_so(make, use):
    with make() as obj:
        use(obj)
    with pytest.raises(RuntimeError, match="was closed"):
        use(obj)


def test_a_flow_closed_by_its_with_block_refuses_to_go_on(server_client):
    _, client = server_client
    with qel.Flow(client, qel.direction_e.extract, 4, 0.1) as flow:
        assert flow.pay_batch() == 1
    with pytest.raises(qel.LocalError):
        flow.credit()


def test_ports_and_nodes_go_offline_at_the_end_of_a_with_block():
    with qel.Node(unique("cm"), 1, "127.0.0.1") as node:
        node.port("in", qel.SERVER).bind()
        node.online()
        assert node.is_online()
    assert not node.is_online()


@pytest.mark.parametrize("data, frames", [
    (b"raw", [b"raw"]),
    (bytearray(b"ba"), [b"ba"]),
    (memoryview(b"mv"), [b"mv"]),
    ([b"one", b"", memoryview(b"three")], [b"one", b"", b"three"]),
], ids=["bytes", "bytearray", "memoryview", "list"])
def test_port_send_takes_bytes_or_a_list_of_frames(server_client, data, frames):
    server, client = server_client
    client.send(data, 5.0)
    got = server.recv(timeout=5.0)
    assert got.payload() == frames
    server.send([b"back"], 5.0, remote_id=got.remote_id())  # a reply by identity
    assert client.recv(timeout=5.0).payload() == [b"back"]


@pytest.mark.parametrize("bad", ["text", 7, [b"ok", "text"]], ids=["str", "int", "str-in-list"])
def test_port_send_refuses_what_is_no_frame_with_type_error(server_client, bad):
    _, client = server_client
    with pytest.raises(TypeError):
        client.send(bad, 0.1)


def test_a_port_iterates_its_messages(server_client):
    server, client = server_client
    for i in range(3):
        client.send([bytes([i])], 5.0)
    got = []
    for msg in server:
        got.append(msg.payload()[0])
        if len(got) == 3:
            break
    assert got == [b"\x00", b"\x01", b"\x02"]


@pytest.mark.parametrize("call", [
    lambda s: s.recv(timeout="1"),
    lambda s: s.recv(timeout=True),
    lambda s: s.send(b"x", timeout=[1]),
    lambda s: qel.Flow(s, qel.direction_e.inject, 4, "5"),
    lambda s: qel.Peer.waitfor(object(), "x"),
], ids=["str-timeout", "bool-timeout", "list-timeout", "flow-timeout", "not-a-peer"])
def test_arguments_of_the_wrong_type_are_type_errors(server_client, call):
    # Regression: port.recv(timeout='1') was pybind11's "Unable to cast" RuntimeError.
    server, _ = server_client
    with pytest.raises(TypeError):
        call(server)


@pytest.mark.parametrize("call, text", [
    (lambda s: s.recv(timeout=-1), "seconds >= 0"),
    (lambda s: qel.Message("FIVES"), "at most four characters"),
], ids=["negative-timeout", "long-form"])
def test_values_out_of_range_are_value_errors_with_the_text(server_client, call, text):
    server, _ = server_client
    with pytest.raises(ValueError, match=text):
        call(server)


def test_a_connect_by_name_that_times_out_is_a_timeout_error():
    absent = unique("absent")
    with qel.Node(unique("lonely"), 1, "127.0.0.1") as node:
        node.port("out", qel.CLIENT).connect(absent, "in")
        with pytest.raises(TimeoutError, match=f"^timed out waiting for node {absent} for port out$"):
            node.online({}, 0.2)
