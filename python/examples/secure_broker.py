# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# A Majordomo broker in secure mode: its worker and client give its public key; a client
# without an admitted key gets no answer.
import os
import shutil
import tempfile
import threading

import qel
from qel import domo

keys = tempfile.mkdtemp()
allow = os.path.join(keys, "allow")
os.mkdir(allow)
for name in ("broker", "worker", "client"):
    qel.keygen(os.path.join(keys, name))
    shutil.copy(os.path.join(keys, name), allow)  # everyone admits everyone else here


def security(name: str) -> qel.Security:
    return qel.Security.curve(os.path.join(keys, name + "_secret"), allow)


with domo.Broker("tcp://127.0.0.1:*", security=security("broker")) as broker:
    serving = threading.Thread(target=broker.start)
    serving.start()
    key = security("broker").public_key()  # or the file keys/broker: server_key takes either
    with domo.echo_worker(broker.endpoint(), server_key=key, security=security("worker")):
        with domo.Client(broker.endpoint(), server_key=key, security=security("client")) as client:
            client.send("echo", [b"secret", b"words"])
            print(client.recv(timeout=5))  # [b'secret', b'words']
        # Keys of its own that no allow list holds: the broker refuses the handshake.
        with domo.Client(broker.endpoint(), server_key=key, security=qel.Security.transient()) as stranger:
            stranger.send("echo", [b"hello?"])
            try:
                stranger.recv(timeout=0.5)
            except TimeoutError as e:
                print("stranger: TimeoutError:", e)
    broker.stop()
    serving.join()
shutil.rmtree(keys)
