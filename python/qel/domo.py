# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""qel::domo: Majordomo (MDP/0.1) broker, client, worker and the ready-made actors.

Where C++ takes a socket the caller made, these take an endpoint and a socket type and own
their socket: Client(endpoint), Worker(endpoint, service), Broker(endpoint). Frames are
lists of bytes.
"""
from ._qel import domo as _domo

Broker = _domo.Broker
Client = _domo.Client
Worker = _domo.Worker
Actor = _domo.Actor
broker_actor = _domo.broker_actor
echo_worker = _domo.echo_worker
mdp = _domo.mdp

__all__ = ["Broker", "Client", "Worker", "Actor", "broker_actor", "echo_worker", "mdp"]
