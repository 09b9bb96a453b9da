#!/usr/bin/python3
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""The Python binding against C++, side by side in one run.

1. Flow: `python3 -m qel send/recv` (both ends in Python) against the qel program's
   `send/recv` (both ends C++), same sizes, counts and credit, runs interleaved; the rate
   is the one the giver prints (the flow only, discovery and BOT excluded). The table gives
   the median msg/s of each and their ratio Python/C++.
2. numpy: qel.tens.at of a 1 MiB tensor as a view against copy=True, per call.
3. asyncio against blocking, in one process: a taker's receive loop (Port.recv, and Flow.get
   with a blocking giver on a thread) blocking and awaited through qel.asyncio, per message.
4. Zero-copy sends: the cost of one 1 MiB send (building the message and Port.send, a thread
   taking them at the other end) with the array copied into the message and lent to it
   (copy=False), and tens.append alone both ways.

Discovery broadcasts, so run it in a private network namespace:
    sh scripts/isolate.sh /usr/bin/python3 bench/bench_python.py [--repeat N] [--sizes 64,1024,...]
with PYTHONPATH=build/python (the default build tree is found otherwise).
"""
import argparse
import asyncio
import os
import threading
import pathlib
import re
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("QEL_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
import numpy as np  # noqa: E402
import qel  # noqa: E402

QEL_APP = str(BUILD / "apps" / "qel")
ENV = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
RATE = re.compile(r"sent (\d+) messages, (\d+) bytes in ([0-9.]+) s: (\d+) msg/s, ([0-9.]+) MB/s")


def count_for(size):
    """About 512 MiB per run, between 500 and 200000 messages."""
    return max(500, min(200000, (512 << 20) // max(size, 1)))


def flow_rate(tool, size, count, credit, serial):
    name = f"bench-py-{os.getpid()}-{serial}"
    recv = subprocess.Popen(tool + ["recv", "--name", name, "--credit", str(credit)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        while "waiting on port" not in recv.stderr.readline():
            pass
        send = subprocess.run(tool + ["send", name, "--count", str(count), "--size", str(size),
                                      "--credit", str(credit), "--name", name + "-giver"],
                              capture_output=True, text=True, env=ENV, timeout=600)
        m = RATE.search(send.stdout)
        if send.returncode != 0 or not m:
            raise RuntimeError(f"{tool[0]} send failed: {send.stderr[-500:]}")
        recv.wait(60)
        return int(m.group(4))
    finally:
        if recv.poll() is None:
            recv.kill()
            recv.wait()


def per_call_us(fn, n):
    fn()
    t = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t) / n * 1e6


def port_pair():
    server = qel.Port("bsrv", qel.SERVER)
    server.bind("tcp://127.0.0.1:*")
    address = server.do_binds()["qel.port.bsrv.address"]
    server.online()
    client = qel.Port("bcli", qel.CLIENT)
    client.connect(address)
    client.online()
    return server, client


def recv_us(mode, size, n):
    """us per message taken by a loop on the server port, a thread sending n messages."""
    server, client = port_pair()
    payload = bytes(size)

    def give():
        for _ in range(n):
            client.send([payload], 10.0)

    t = threading.Thread(target=give)
    start = time.perf_counter()
    t.start()
    if mode == "blocking":
        for _ in range(n):
            server.recv(timeout=10.0)
    else:
        async def take():
            a = qel.asyncio.Port(server)
            for _ in range(n):
                await a.recv(timeout=10.0)
        asyncio.run(take())
    elapsed = time.perf_counter() - start
    t.join()
    client.offline()
    server.offline()
    return elapsed / n * 1e6


def flow_get_us(mode, size, n, credit):
    """us per DAT taken by a flow's taker, a blocking giver on a thread."""
    server, client = port_pair()
    payload = bytes(size)

    def give():
        flow = qel.Flow(client, qel.direction_e.extract, credit, 10.0)
        flow.bot()
        for _ in range(n):
            dat = qel.Message(qel.tens.form)
            dat.add(payload)
            flow.put(dat)
        flow.eot()

    t = threading.Thread(target=give)
    t.start()
    flow = qel.Flow(server, qel.direction_e.inject, credit, 10.0)
    flow.bot()
    start = time.perf_counter()
    if mode == "blocking":
        for _ in flow:
            pass
    else:
        async def take():
            async for _ in qel.asyncio.Flow(flow):
                pass
        asyncio.run(take())
    elapsed = time.perf_counter() - start
    flow.eotack()
    t.join()
    client.offline()
    server.offline()
    return elapsed / n * 1e6


def send_us(copy, n):
    """us per 1 MiB send from a numpy array, copied into the message or lent to it."""
    server, client = port_pair()
    a = np.ones(1 << 20, dtype=np.uint8)

    def take():
        for _ in range(n):
            server.recv(timeout=10.0)

    t = threading.Thread(target=take)
    t.start()
    start = time.perf_counter()
    for _ in range(n):
        msg = qel.Message(qel.tens.form)
        qel.tens.append(msg, a, copy=copy)
        client.send(msg, 10.0)
    elapsed = time.perf_counter() - start
    t.join()
    client.offline()
    server.offline()
    return elapsed / n * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sizes", default="64,1024,65536,1048576")
    ap.add_argument("--credit", type=int, default=10)
    o = ap.parse_args()
    cpp, py = [QEL_APP], [sys.executable, "-m", "qel"]
    print(f"flow: giver's msg/s, median of {o.repeat} interleaved runs, credit {o.credit}; "
          f"qel {qel.__version__}, {os.cpu_count()} CPUs")
    print(f"{'size':>8} {'count':>7} {'C++ msg/s':>10} {'Py msg/s':>10} {'Py/C++':>7}")
    serial = 0
    for size in (int(s) for s in o.sizes.split(",")):
        count = count_for(size)
        rates = {"cpp": [], "py": []}
        for _ in range(o.repeat):
            for key, tool in (("cpp", cpp), ("py", py)):
                serial += 1
                rates[key].append(flow_rate(tool, size, count, o.credit, serial))
        c, p = statistics.median(rates["cpp"]), statistics.median(rates["py"])
        print(f"{size:>8} {count:>7} {c:>10.0f} {p:>10.0f} {p / c:>7.2f}", flush=True)

    msg = qel.Message()
    qel.tens.append(msg, np.zeros(1 << 20, dtype=np.uint8))
    got = qel.Message()
    got.fromparts(msg.toparts())
    view = statistics.median(per_call_us(lambda: qel.tens.at(got, 0), 2000) for _ in range(5))
    copy = statistics.median(per_call_us(lambda: qel.tens.at(got, 0, copy=True), 500) for _ in range(5))
    print(f"numpy 1 MiB: view {view:.2f} us/call, copy {copy:.2f} us/call, copy/view {copy / view:.1f}")

    def median_of(fn, *args):
        return statistics.median(fn(*args) for _ in range(o.repeat))

    print("asyncio against blocking, us per message taken (median of runs), SERVER port:")
    for size, n in ((64, 20000), (65536, 5000)):
        b = median_of(recv_us, "blocking", size, n)
        a = median_of(recv_us, "asyncio", size, n)
        print(f"  Port.recv {size:>6} B: blocking {b:7.2f}  asyncio {a:7.2f}  asyncio/blocking {a / b:5.2f}")
    for size, n in ((64, 20000), (1024, 20000)):
        b = median_of(flow_get_us, "blocking", size, n, o.credit)
        a = median_of(flow_get_us, "asyncio", size, n, o.credit)
        print(f"  Flow.get  {size:>6} B: blocking {b:7.2f}  asyncio {a:7.2f}  asyncio/blocking {a / b:5.2f}")

    c = median_of(send_us, True, 300)
    z = median_of(send_us, False, 300)
    print(f"send of 1 MiB from numpy: copied {c:.1f} us, lent (copy=False) {z:.1f} us, lent/copied {z / c:.2f}")
    msg_a = np.ones(1 << 20, dtype=np.uint8)

    def append(copy_it):
        m = qel.Message()
        qel.tens.append(m, msg_a, copy=copy_it)

    ac = statistics.median(per_call_us(lambda: append(True), 500) for _ in range(5))
    az = statistics.median(per_call_us(lambda: append(False), 500) for _ in range(5))
    print(f"tens.append of 1 MiB: copied {ac:.1f} us, lent {az:.2f} us")


if __name__ == "__main__":
    main()
