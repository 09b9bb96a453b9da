# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Gives a flow of ten tensors to the node "taker" found by name.   usage: /usr/bin/python3 giver.py
import numpy as np
import qel

node = qel.Node("giver", 1)
port = node.port("out", qel.CLIENT)
port.connect("taker", "in")  # the node "taker", its port "in", found by discovery
node.online()
flow = qel.Flow(port, qel.direction_e.extract, 4, 5.0)  # credit 4, time-out 5 s
flow.bot()
for i in range(10):
    msg = qel.Message("DATA")
    qel.tens.append(msg, np.full((2, 3), i, dtype=np.float32))
    flow.put(msg)
flow.eot()
node.offline()
