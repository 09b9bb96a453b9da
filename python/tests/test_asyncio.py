# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""qel.asyncio on the loop's own reader, and qel.Poller for threads."""
import asyncio
import threading
import time

import pytest

import qel
from qel import domo
from conftest import unique


def pair(server_kind=qel.SERVER, client_kind=qel.CLIENT, name="srv"):
    server = qel.Port(name, server_kind)
    server.bind("tcp://127.0.0.1:*")
    address = server.do_binds()[f"qel.port.{name}.address"]
    server.online()
    client = qel.Port("cli", client_kind)
    client.connect(address)
    client.online()
    return server, client


def reply_to(server, msg):
    """A reply on a server-like port goes to the sender of msg."""
    out = qel.Message("BACK")
    out.set_remote_id(msg.remote_id())
    server.send(out, 5.0)


@pytest.mark.parametrize("kinds", [(qel.SERVER, qel.CLIENT), (qel.ROUTER, qel.DEALER)],
                         ids=["server-client", "router-dealer"])
def test_recv_and_send_are_awaited_both_ways(kinds):
    server, client = pair(*kinds)

    async def main():
        a, b = qel.asyncio.Port(server), qel.asyncio.Port(client)
        waiting = asyncio.ensure_future(a.recv(timeout=5))
        await asyncio.sleep(0.05)  # the task is awaiting the descriptor now
        await b.send([b"one", b"two"])
        got = await waiting
        assert got.payload() == [b"one", b"two"]
        back = qel.Message("BACK")
        back.add(b"reply")
        await a.send(back, remote_id=got.remote_id())
        assert (await b.recv(timeout=5)).payload() == [b"reply"]

    asyncio.run(main())


def test_a_wait_that_runs_out_is_a_timeout_error_with_the_port_text():
    server, _ = pair()

    async def main():
        started = time.monotonic()
        with pytest.raises(TimeoutError, match="^timed out waiting for a message on port srv$"):
            await qel.asyncio.Port(server).recv(timeout=0.2)
        assert time.monotonic() - started >= 0.2

    asyncio.run(main())


def test_a_burst_queued_before_the_first_await_is_read_whole():
    # The descriptor is edge-triggered: a reader that awaited it again without asking the
    # socket after each receive would hang with messages still queued.
    server, client = pair()
    for i in range(200):
        client.send([str(i).encode()], 5.0)
    time.sleep(0.2)

    async def main():
        a = qel.asyncio.Port(server)
        got = [(await a.recv(timeout=5)).payload()[0] for _ in range(200)]
        assert got == [str(i).encode() for i in range(200)]

    asyncio.run(main())


def test_a_cancelled_recv_leaves_the_port_usable_and_takes_nothing():
    server, client = pair()

    async def main():
        a = qel.asyncio.Port(server)
        task = asyncio.ensure_future(a.recv())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert not a._watch._waiters  # the cancelled wait left nothing behind
        client.send([b"after"], 5.0)
        assert (await a.recv(timeout=5)).payload() == [b"after"]

    asyncio.run(main())


def test_many_tasks_await_one_port_and_each_gets_one_message():
    server, client = pair()
    n = 100

    async def main():
        a = qel.asyncio.Port(server)
        tasks = [asyncio.ensure_future(a.recv(timeout=10)) for _ in range(n)]
        await asyncio.sleep(0.05)
        b = qel.asyncio.Port(client)
        for i in range(n):
            await b.send([i.to_bytes(2, "big")])
        got = await asyncio.gather(*tasks)
        assert sorted(int.from_bytes(m.payload()[0], "big") for m in got) == list(range(n))

    asyncio.run(main())


def test_asyncio_wait_on_several_ports_wakes_for_the_one_that_got_a_message():
    pairs = [pair(name=f"p{i}") for i in range(12)]

    async def main():
        ports = [qel.asyncio.Port(s) for s, _ in pairs]
        tasks = {asyncio.ensure_future(p.recv(timeout=10)): i for i, p in enumerate(ports)}
        await asyncio.sleep(0.05)
        pairs[7][1].send([b"seven"], 5.0)
        done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        assert [tasks[t] for t in done] == [7]
        assert next(iter(done)).result().payload() == [b"seven"]
        for t in pending:
            t.cancel()
        await asyncio.gather(*pending, return_exceptions=True)

    asyncio.run(main())


@pytest.mark.parametrize("async_end", ["giver", "taker"])
def test_a_flow_with_one_end_awaited(async_end):
    server, client = pair()
    count = 300

    def blocking_taker():
        flow = qel.Flow(server, qel.direction_e.inject, 2, 10.0)
        flow.bot()
        got = [m.seqno() for m in flow]
        flow.eotack()
        return got

    def blocking_giver():
        flow = qel.Flow(client, qel.direction_e.extract, 2, 10.0)
        flow.bot()
        for _ in range(count):
            flow.put(qel.Message("DATA"))
        flow.eot()

    result = {}
    if async_end == "giver":
        other = threading.Thread(target=lambda: result.update(got=blocking_taker()))
    else:
        other = threading.Thread(target=blocking_giver)
    other.start()

    async def giver():
        flow = qel.Flow(client, qel.direction_e.extract, 2, 10.0)
        flow.bot()
        a = qel.asyncio.Flow(flow)
        for _ in range(count):
            await a.put(qel.Message("DATA"))  # credit 2: most puts await a PAY
        flow.eot()

    async def taker():
        flow = qel.Flow(server, qel.direction_e.inject, 2, 10.0)
        flow.bot()
        a = qel.asyncio.Flow(flow)
        got = [m.seqno() async for m in a]
        assert a.last_eot is not None
        flow.eotack()
        result["got"] = got

    asyncio.run(giver() if async_end == "giver" else taker())
    other.join(20)
    assert result["got"] == list(range(1, count + 1))


def test_client_requests_are_awaited_and_a_missing_reply_times_out():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    endpoint = f"tcp://127.0.0.1:{s.getsockname()[1]}"
    s.close()
    with domo.broker_actor(endpoint) as b, domo.echo_worker(b.address):
        async def main():
            c = qel.asyncio.Client(domo.Client(b.address))
            for word in (b"a", b"b", b"c"):
                await c.send("echo", [word])
            assert [await c.recv(timeout=5) for _ in range(3)] == [[b"a"], [b"b"], [b"c"]]
            await c.send("nobody", [b"?"])
            with pytest.raises(TimeoutError, match="^qel::domo::Client timeout$"):
                await c.recv(timeout=0.2)

        asyncio.run(main())


def test_peer_waits_are_awaited():
    there = unique("there")

    async def main():
        with qel.Peer(unique("here")) as p, qel.Peer(there):
            a = qel.asyncio.Peer(p)
            assert len(await a.waitfor(there, timeout=10)) == 1
            with pytest.raises(TimeoutError, match=f"^timed out waiting for node {unique('absent')[:-2]}"):
                await a.waitfor(unique("absent"), timeout=0.1)

    asyncio.run(main())


def test_peer_waitfor_raises_timeout_error_unless_asked_for_the_old_return():
    # Regression: Peer.waitfor returned [] on a time-out.
    with qel.Peer(unique("alone")) as p:
        absent = unique("absent")
        with pytest.raises(TimeoutError, match=f"^timed out waiting for node {absent}$"):
            p.waitfor(absent, 0.1)
        assert p.waitfor(absent, 0.1, empty_on_timeout=True) == []
    with pytest.raises(RuntimeError, match="closed"):
        p.nickname()


@pytest.mark.parametrize("kinds", [(qel.SERVER, qel.CLIENT), (qel.ROUTER, qel.DEALER)],
                         ids=["server-client", "router-dealer"])
def test_poller_tells_which_port_is_ready(kinds):
    first, c1 = pair(*kinds, name="first")
    second, c2 = pair(*kinds, name="second")
    with qel.Poller() as poller:
        poller.register(first)
        poller.register(second, qel.POLLIN)
        assert len(poller) == 2
        assert poller.poll(0.1) == []
        c2.send([b"x"], 5.0)
        ready = poller.poll(5)
        assert [(p.name(), ev) for p, ev in ready] == [("second", qel.POLLIN)]
        second.recv(timeout=1)
        poller.unregister(second)
        c2.send([b"y"], 5.0)
        assert poller.poll(0.2) == []
    with pytest.raises(ValueError):
        qel.Poller().register(first, 0)
    with pytest.raises(TypeError):
        qel.Poller().register(object())


def test_a_closed_client_ends_its_watches():
    client = domo.Client("tcp://127.0.0.1:9")
    watch = qel.SocketWatch(client)
    client.close()
    with pytest.raises(RuntimeError, match="closed"):
        watch.events()


def test_a_client_closed_while_a_poller_holds_it_leaves_the_poller_working():
    client = domo.Client("tcp://127.0.0.1:9")
    server, other = pair()
    with qel.Poller() as poller:
        poller.register(client, qel.POLLIN)
        poller.register(server)
        client.close()  # its socket leaves the poller before it closes
        other.send([b"x"], 5.0)
        assert [(p.name(), ev) for p, ev in poller.poll(5)] == [("srv", qel.POLLIN)]
        poller.unregister(client)
        assert len(poller) == 1
