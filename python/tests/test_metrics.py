# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""qel.metrics from Python: the same counters as C++ sees, as plain data, and the HTTP
exposition."""
import urllib.request

import pytest

import qel
from conftest import unique


def test_n_messages_of_s_bytes_count_n_and_n_times_s_at_both_ends():
    srv, cli = unique("msrv"), unique("mcli")
    server = qel.Port(srv, qel.SERVER)
    server.bind("tcp://127.0.0.1:*")
    address = server.do_binds()[f"qel.port.{srv}.address"]
    server.online()
    client = qel.Port(cli, qel.CLIENT)
    client.connect(address)
    client.online()
    count, size = 7, 300
    msg = qel.Message("DATA")
    msg.add(b"x" * size)
    for _ in range(count):
        client.send(msg, 5.0)
        server.recv(timeout=5.0)
    samples = qel.metrics.snapshot()
    assert all(isinstance(s, qel.metrics.Sample) for s in samples)
    assert qel.metrics.sum(samples, "qel_port_messages_sent_total", {"port": cli}) == count
    assert qel.metrics.sum(samples, "qel_port_bytes_sent_total", {"port": cli}) == count * size
    assert qel.metrics.sum(samples, "qel_port_messages_received_total", {"port": srv}) == count
    assert qel.metrics.sum(samples, "qel_port_bytes_received_total", {"port": srv}) == count * size
    assert qel.metrics.sum(samples, "qel_port_messages_received_total", {"port": cli}) == 0
    one = next(s for s in samples if s.name == "qel_port_messages_sent_total" and s.labels.get("port") == cli)
    # A port outside a node has no node label (regression: it was node="").
    assert one.value == count and "node" not in one.labels
    names = {d[0] for d in qel.metrics.descriptions()}
    assert {s.name for s in samples} <= names
    client.offline()
    server.offline()
    del client, server
    gone = qel.metrics.snapshot()
    assert qel.metrics.sum(gone, "qel_port_messages_sent_total", {"port": cli}) == 0


def test_served_exposition_lists_a_live_port_and_a_bad_address_is_refused():
    name = unique("mexp")
    port = qel.Port(name, qel.SERVER)
    port.bind("tcp://127.0.0.1:*")
    port.do_binds()
    bound = qel.metrics.serve("127.0.0.1:0")
    try:
        assert bound > 0
        with pytest.raises(RuntimeError, match="metrics: already serving on"):
            qel.metrics.serve("127.0.0.1:0")
        with urllib.request.urlopen(f"http://127.0.0.1:{bound}/metrics", timeout=5) as reply:
            text = reply.read().decode()
        assert f'port="{name}"' in text
        assert "# TYPE qel_port_messages_sent_total counter" in text
        assert qel.metrics.exposition().count(f'port="{name}"') >= 1
    finally:
        qel.metrics.stop_serving()
    with pytest.raises(RuntimeError, match="metrics: cannot serve on :9464"):
        qel.metrics.serve(":9464")
