# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""qel from Python: messages with numpy tensors, ports and nodes found by name, credit
flows and Majordomo, on the C++ library of the same name.

Names and argument orders are the C++ headers' (inc/qel/). Time-outs are seconds (float),
None meaning no limit; a wait that runs out raises TimeoutError. Every call that can wait
releases the GIL and ends with KeyboardInterrupt within a fifth of a second of Ctrl-C.
See docs/python.md.
"""
from ._qel import (
    __version__,
    # messages
    Message, PrefixHeader, CoordHeader, Header, MessageLevel, level_name,
    dump_coord, load_coord, coord_frame_size,
    # discovery, ports, nodes
    Peer, peer_info_t, Port, Node, GossipHub, HubChange,
    # flows
    Flow, direction_e, msgtype_e,
    # secure mode
    Security, keygen, read_server_key, short_key, PUBLIC_KEY_HEADER,
    # waiting on several objects
    Poller, POLLIN, POLLOUT, SocketWatch,
    # errors
    FlowError, LocalError, RemoteError, EndOfTransmission, FlowTimeoutError, ZMQError,
    # socket kinds and helpers
    PAIR, PUB, SUB, REQ, REP, DEALER, ROUTER, PULL, PUSH, SERVER, CLIENT,
    sock_type_name, to_remid, to_rid, now_ms, now_us, init_logging, log_level, set_log_level,
    HEARTBEAT_LIVENESS, HEARTBEAT_INTERVAL, HEARTBEAT_EXPIRY,
    Stopwatch,
)
from . import domo, flow, level, metrics, tens  # noqa: E402  (namespaces of the C++ library)
from . import asyncio  # noqa: E402  (awaitable waits; imports only the standard asyncio)
from . import _qel as _ext  # noqa: E402
from ._signatures import give_signatures as _give  # noqa: E402

# The stub generator reads the extension's own methods (python/stubgen.py sets it).
_classes = () if __import__("os").environ.get("QEL_STUBGEN") else (Message, PrefixHeader, CoordHeader, Header, Peer, peer_info_t, Port, Node, GossipHub, Flow,
             Security, Poller, SocketWatch, Stopwatch, _ext.domo.Client, _ext.domo.Worker, _ext.domo.Broker,
             _ext.domo.Actor, _ext.metrics.Sample)
for _cls in _classes:
    _give(_cls)
del _classes, _give

__all__ = [
    "__version__",
    "Message",
    "PrefixHeader",
    "CoordHeader",
    "Header",
    "MessageLevel",
    "level_name",
    "dump_coord",
    "load_coord",
    "coord_frame_size",
    "Peer",
    "peer_info_t",
    "Port",
    "Node",
    "GossipHub",
    "HubChange",
    "Flow",
    "direction_e",
    "msgtype_e",
    "Security",
    "keygen",
    "read_server_key",
    "short_key",
    "PUBLIC_KEY_HEADER",
    "Poller",
    "POLLIN",
    "POLLOUT",
    "SocketWatch",
    "FlowError",
    "LocalError",
    "RemoteError",
    "EndOfTransmission",
    "FlowTimeoutError",
    "ZMQError",
    "PAIR",
    "PUB",
    "SUB",
    "REQ",
    "REP",
    "DEALER",
    "ROUTER",
    "PULL",
    "PUSH",
    "SERVER",
    "CLIENT",
    "sock_type_name",
    "to_remid",
    "to_rid",
    "now_ms",
    "now_us",
    "init_logging",
    "log_level",
    "set_log_level",
    "HEARTBEAT_LIVENESS",
    "HEARTBEAT_INTERVAL",
    "HEARTBEAT_EXPIRY",
    "Stopwatch",
    "domo",
    "flow",
    "level",
    "metrics",
    "tens",
    "asyncio",
]
