# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Takes one flow on the node "taker", port "in".   usage: /usr/bin/python3 taker.py
import qel

node = qel.Node("taker", 2)
port = node.port("in", qel.SERVER)
port.bind()  # the first free TCP port from 49152, advertised by discovery
node.online()
flow = qel.Flow(port, qel.direction_e.inject, 4, None)  # no time-out: Ctrl-C ends it
flow.bot()  # waits for a giver
for msg in flow:  # each DAT, until the giver's EOT
    a = qel.tens.at(msg, 0)  # a read-only numpy view of the received frame
    print(msg.seqno(), a.dtype, a.shape, a[0, 0])
flow.eotack()
node.offline()
