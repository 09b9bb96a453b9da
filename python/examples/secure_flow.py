# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# A flow in secure mode between two ports: CURVE keys, an allow list, and a plain port refused.
import os
import shutil
import tempfile
import threading

import qel

keys = tempfile.mkdtemp()
allow = os.path.join(keys, "allow")  # the public certificates a server admits
os.mkdir(allow)
qel.keygen(os.path.join(keys, "taker"))  # writes taker (public) and taker_secret
qel.keygen(os.path.join(keys, "giver"))
shutil.copy(os.path.join(keys, "giver"), allow)
taker_security = qel.Security.curve(os.path.join(keys, "taker_secret"), allow)
giver_security = qel.Security.curve(os.path.join(keys, "giver_secret"), allow)

with qel.Port("in", qel.SERVER, security=taker_security) as server:
    server.bind("tcp://127.0.0.1:*")
    address = server.do_binds()["qel.port.in.address"]
    server.online()

    def take() -> None:
        flow = qel.Flow(server, qel.direction_e.inject, 4, 5.0)
        flow.bot()
        print("taken:", [bytes(m.payload()[0]) for m in flow])
        flow.eotack()

    taker = threading.Thread(target=take)
    taker.start()
    with qel.Port("out", qel.CLIENT, security=giver_security) as client:
        client.connect_with_key(address, taker_security.public_key())  # whom we expect to meet
        client.online()
        flow = qel.Flow(client, qel.direction_e.extract, 4, 5.0)
        flow.bot()
        for word in (b"one", b"two"):
            msg = qel.Message("DATA")
            msg.add(word)
            flow.put(msg)
        flow.eot()
    taker.join()

    with qel.Port("plain", qel.CLIENT, security=qel.Security.plain()) as stranger:
        stranger.connect(address)
        stranger.online()
        try:
            stranger.send(b"let me in", timeout=0.5)  # no CURVE handshake: never connected
        except TimeoutError:
            print("plain port: TimeoutError")
shutil.rmtree(keys)
