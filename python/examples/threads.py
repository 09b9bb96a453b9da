# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# A thread blocked in recv leaves the GIL to the others; Ctrl-C ends a blocked call.
import threading
import qel

server = qel.Port("in", qel.SERVER)
server.bind("tcp://127.0.0.1:*")
address = server.do_binds()["qel.port.in.address"]
server.online()
notes = []


def listen() -> None:
    try:
        while True:
            notes.append(server.recv(timeout=1.0).label())  # waits without the GIL
    except TimeoutError:
        pass  # quiet for a second: done


t = threading.Thread(target=listen)
t.start()
client = qel.Port("out", qel.CLIENT)
client.connect(address)
client.online()
for i in range(3):
    msg = qel.Message("NOTE")
    msg.set_label(f"note {i}")
    client.send(msg)
t.join()
print(notes)
try:
    server.recv(timeout=0.1)  # try Ctrl-C on a longer one: KeyboardInterrupt at once
except (TimeoutError, KeyboardInterrupt) as e:
    print(type(e).__name__)
