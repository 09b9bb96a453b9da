# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""Flows between Python ports: iteration to the giver's EOT, and the library's failures as
Python exceptions carrying its texts."""
import threading

import numpy as np
import pytest

import qel
from qel import tens


def giver_thread(port, count, credit=3, timeout=5.0):
    def run():
        flow = qel.Flow(port, qel.direction_e.extract, credit, timeout)
        flow.bot()
        for i in range(count):
            dat = qel.Message(tens.form, qel.MessageLevel.info)
            tens.append(dat, np.full(4, i, dtype=np.int32))
            flow.put(dat)
        flow.eot()
    t = threading.Thread(target=run)
    t.start()
    return t


def test_iteration_yields_every_dat_in_order_and_ends_at_eot(server_client):
    server, client = server_client
    t = giver_thread(client, 25)
    flow = qel.Flow(server, qel.direction_e.inject, 5, 5.0)
    flow.bot()
    got = [int(tens.at(m, 0)[0]) for m in flow]
    assert flow.last_eot is not None and flow.last_eot.label_object()["flow"] == "EOT"
    flow.eotack()
    t.join()
    assert got == list(range(25))
    assert flow.total_credit() == 3  # the smaller offer wins


def test_gets_that_timed_out_keep_the_flow_open_for_the_eot(server_client):
    server, client = server_client
    t = giver_thread(client, 0, timeout=5.0)
    flow = qel.Flow(server, qel.direction_e.inject, 2, 5.0)
    flow.bot()
    t.join(0.1)  # the giver has sent its EOT or will soon
    flow.set_timeout(0)
    with pytest.raises(qel.EndOfTransmission, match=r"^\[flow srv\] "):
        while True:
            try:
                flow.get()
            except TimeoutError:
                continue
    flow.eotack()
    t.join()


def test_a_silent_peer_is_a_builtin_timeout_error(server_client):
    server, _ = server_client
    flow = qel.Flow(server, qel.direction_e.inject, 2, 0.05)
    with pytest.raises(TimeoutError, match="the answer to BOT on port srv") as info:
        flow.bot()
    assert not isinstance(info.value, qel.FlowError)


@pytest.mark.parametrize("call, error, text", [
    (lambda f: f.send(qel.Message()), qel.LocalError, r"^\[flow cli\] \[IDLE\] send flow message type unknown$"),
    (lambda f: f.eotack(), qel.LocalError, r"^\[flow cli\] \[IDLE\] send invalid: \{\"flow\":\"EOT\"\}$"),
    (lambda f: f.set_pay_batch(0), qel.LocalError, ""),
])
def test_misuse_raises_local_error_with_the_engine_text(server_client, call, error, text):
    _, client = server_client
    flow = qel.Flow(client, qel.direction_e.extract, 2, 0.05)
    with pytest.raises(error, match=text):
        call(flow)
    assert issubclass(error, qel.FlowError)


def test_a_flow_on_a_pub_port_is_refused():
    port = qel.Port("pub", qel.PUB)
    with pytest.raises(qel.LocalError, match="^flow given port with unsupported socket type$"):
        qel.Flow(port, qel.direction_e.extract, 1, None)


def test_a_send_no_peer_takes_is_a_flow_timeout_error():
    client = qel.Port("lonely", qel.CLIENT)
    client.connect("tcp://127.0.0.1:9")  # nothing listens: no connection completes
    client.online()
    flow = qel.Flow(client, qel.direction_e.extract, 2, 0.1)
    with pytest.raises(qel.FlowTimeoutError) as info:
        flow.bot()
    assert isinstance(info.value, TimeoutError) and isinstance(info.value, qel.flow.timeout_error)
    client.offline()


def test_the_flow_namespace_names_the_cpp_exceptions():
    assert qel.flow.local_error is qel.LocalError
    assert qel.flow.remote_error is qel.RemoteError
    assert qel.flow.end_of_transmission is qel.EndOfTransmission
    assert [m.name for m in qel.direction_e] == ["unknown", "inject", "extract"]
