# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# A broker and the echo worker on threads of their own, a client, and a worker in Python.
import threading
import qel
from qel import domo

with domo.broker_actor("tcp://127.0.0.1:5555") as broker, domo.echo_worker(broker.address):
    client = domo.Client(broker.address)
    client.send("echo", [b"hello", b"world"])
    print(client.recv(timeout=2.5))  # [b'hello', b'world']

    def upper() -> None:  # a worker of our own: the replies are the request's frames in capitals
        worker = domo.Worker(broker.address, "upper")
        request = worker.work()  # waits for the first request
        worker.send([f.upper() for f in request])

    t = threading.Thread(target=upper)
    t.start()
    client.send("upper", [b"shout"])
    print(client.recv(timeout=2.5))  # [b'SHOUT']
    t.join()
    try:
        client.send("nobody", [b"?"])
        client.recv(timeout=0.2)
    except TimeoutError as e:
        print("TimeoutError:", e)
