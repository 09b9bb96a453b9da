# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""qel with asyncio: awaitable receives and sends on the event loop's own reader.

Wrap an object to await it: qel.asyncio.Port(port), Flow(flow), Client(client), Peer(peer).
The wrapper has the object's other methods too (they do not wait, or wait as before).

    aport = qel.asyncio.Port(port)
    msg = await aport.recv(timeout=1.0)
    await aport.send(b"frame")
    async for msg in aport: ...

Each object's socket gives the loop a descriptor (qel.SocketWatch): it becomes readable when
the socket's state may have changed and is rearmed only by asking the socket what it is
ready for, as ZMQ_FD is. So every step first tries the operation without waiting, then
asks, and awaits the descriptor only when the socket is ready for nothing it needs. Any
number of tasks may await one object; a wait that runs out raises TimeoutError with the
library's text, and a cancelled await leaves the object as it was (nothing is taken or sent
half). Several objects are awaited together with asyncio.wait on their tasks. The discovery
agent has no descriptor: Peer waits poll it every 20 ms.
"""
import asyncio as _asyncio
from typing import Any, AsyncIterator, List, Optional, Sequence, Set, Tuple, Union

from ._qel import (POLLIN, POLLOUT, EndOfTransmission, Message, SocketWatch)
from ._qel import Flow as _Flow
from ._qel import Peer as _Peer
from ._qel import Port as _Port
from ._qel import domo as _domo

Frames = Union[bytes, bytearray, memoryview, Sequence[Any]]

# How often a Peer wait asks the discovery agent.
PEER_POLL = 0.02

__all__ = ["Port", "Flow", "Client", "Peer", "PEER_POLL"]


class _Watch:
    """One socket on the running loop: one reader on its descriptor, any number of waiters.

    The reader stays while messages stream (adding and removing it for every message would
    cost two system calls each); the first wake-up that finds nobody waiting removes it."""

    def __init__(self, obj: Any) -> None:
        self._watch = SocketWatch(obj)
        self._fd = self._watch.fd()
        self._waiters: Set[Tuple["_asyncio.Future[int]", int]] = set()
        self._loop: Optional[_asyncio.AbstractEventLoop] = None  # where the reader is

    def events(self) -> int:
        return int(self._watch.events())

    def _unread(self) -> None:
        if self._loop is not None:
            if not self._loop.is_closed():
                self._loop.remove_reader(self._fd)
            self._loop = None

    def close(self) -> None:
        self._unread()
        self._waiters.clear()
        self._watch.close()

    def _readable(self) -> None:
        # Asking rearms the descriptor; waiters whose events came are woken.
        try:
            ready = self.events()
        except Exception as e:  # the socket was closed under the waiters
            self._unread()
            for fut, _ in list(self._waiters):
                if not fut.done():
                    fut.set_exception(e)
            return
        if not self._waiters:
            self._unread()
            return
        for fut, mask in list(self._waiters):
            if ready & mask and not fut.done():
                fut.set_result(ready)

    async def wait(self, mask: int, deadline: Optional[float]) -> bool:
        """True once the socket is ready for one of mask; False when deadline (loop time) passed."""
        loop = _asyncio.get_running_loop()
        while not self.events() & mask:
            now = loop.time()
            if deadline is not None and now >= deadline:
                return False
            if self._loop is not loop:
                self._unread()
                loop.add_reader(self._fd, self._readable)
                self._loop = loop
            fut: "_asyncio.Future[int]" = loop.create_future()
            entry = (fut, mask)
            self._waiters.add(entry)
            timer = None if deadline is None else loop.call_later(
                deadline - now, lambda: fut.done() or fut.set_result(0))
            try:
                await fut
            finally:
                if timer is not None:
                    timer.cancel()
                self._waiters.discard(entry)
        return True


def _deadline(timeout: Optional[float]) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"a time-out is seconds as a number (None: no limit), not {type(timeout).__name__}")
    if not timeout >= 0:
        raise ValueError("a time-out is seconds >= 0 (None: no limit)")
    return _asyncio.get_running_loop().time() + timeout


class Port:
    """A qel.Port awaited: recv, send and async iteration."""

    def __init__(self, port: _Port) -> None:
        self.port = port
        self._watch = _Watch(port)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.port, name)

    async def recv(self, timeout: Optional[float] = None) -> Message:
        """The next message; TimeoutError when none came within timeout seconds."""
        deadline = _deadline(timeout)
        while True:
            msg = self.port._try_recv()
            if msg is not None:
                return msg
            if not await self._watch.wait(POLLIN, deadline):
                raise TimeoutError(f"timed out waiting for a message on port {self.port.name()}")

    async def send(self, msg: Union[Message, Frames], timeout: Optional[float] = None, *,
                   remote_id: Optional[bytes] = None, copy: bool = True) -> None:
        """Sends a Message or bytes-like frames (as Port.send); TimeoutError when there was no room."""
        deadline = _deadline(timeout)
        if not isinstance(msg, Message):
            frames = [msg] if isinstance(msg, (bytes, bytearray, memoryview)) else list(msg)
            built = Message()
            for f in frames:
                built.add(f, copy=copy)
            msg = built
        while not self.port._try_send(msg, remote_id):
            if not await self._watch.wait(POLLOUT, deadline):
                raise TimeoutError(f"timed out waiting for port {self.port.name()} to send")

    def __aiter__(self) -> AsyncIterator[Message]:
        return self._messages()

    async def _messages(self) -> AsyncIterator[Message]:
        while True:
            yield await self.recv()

    def close(self) -> None:
        """Lets go of the port's descriptor (the port itself stays)."""
        self._watch.close()

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class Flow:
    """A qel.Flow awaited: get and put (bot, eot and eotack stay the blocking ones)."""

    def __init__(self, flow: _Flow) -> None:
        self.flow = flow
        self._watch = _Watch(flow.port())
        self.last_eot: Optional[Message] = None

    def __getattr__(self, name: str) -> Any:
        return getattr(self.flow, name)

    def _name(self) -> str:
        return str(self.flow.port().name())

    async def get(self) -> Message:
        """Taker: the next DAT within the flow's time-out; EndOfTransmission at the giver's EOT."""
        deadline = _deadline(self.flow.timeout())
        while True:
            dat = self.flow._try_get()
            if dat is not None:
                return dat
            if not await self._watch.wait(POLLIN, deadline):
                raise TimeoutError(f"timed out waiting for DAT on port {self._name()}")

    async def put(self, dat: Message) -> None:
        """Giver: sends one DAT once it has credit, awaiting the taker's PAY within the flow's time-out."""
        deadline = _deadline(self.flow.timeout())
        while self.flow.credit() == 0:
            self.flow.pay()  # takes in a PAY already there, without waiting
            if self.flow.credit() > 0:
                break
            if not await self._watch.wait(POLLIN, deadline):
                raise TimeoutError(f"timed out waiting for credit on port {self._name()}")
        self.flow.put(dat)  # with credit in hand it sends at once

    def __aiter__(self) -> AsyncIterator[Message]:
        return self._dats()

    async def _dats(self) -> AsyncIterator[Message]:
        while True:
            try:
                dat = await self.get()
            except EndOfTransmission:
                self.last_eot = self.flow.last_eot
                return
            yield dat

    def close(self) -> None:
        self._watch.close()


class Client:
    """A qel.domo.Client awaited: send and recv."""

    def __init__(self, client: _domo.Client) -> None:
        self.client = client
        self._watch = _Watch(client)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.client, name)

    async def send(self, service: str, request: Sequence[Any], copy: bool = True) -> None:
        """Sends the body frames to service once the broker takes them (within the client's time-out)."""
        if not await self._watch.wait(POLLOUT, _deadline(self.client.timeout())):
            raise TimeoutError("timed out waiting for the broker to take a request")
        self.client.send(service, request, copy)

    async def recv(self, timeout: Optional[float] = None) -> List[bytes]:
        """The next reply's frames; TimeoutError (the client reconnects, as in C++) when none came."""
        t = self.client.timeout() if timeout is None else timeout
        deadline = _deadline(t)
        ready = await self._watch.wait(POLLIN, deadline)
        loop = _asyncio.get_running_loop()
        left = max(0.0, deadline - loop.time()) if ready and deadline is not None else 0.0
        return list(self.client.recv(timeout=left))

    def close(self) -> None:
        self._watch.close()


class Peer:
    """A qel.Peer awaited: poll and waitfor, asking the agent every PEER_POLL seconds."""

    def __init__(self, peer: _Peer) -> None:
        self.peer = peer

    def __getattr__(self, name: str) -> Any:
        return getattr(self.peer, name)

    async def poll(self, timeout: Optional[float] = None) -> bool:
        """True once a peer entered or left; False when time ran out (as Peer.poll)."""
        deadline = _deadline(timeout)
        loop = _asyncio.get_running_loop()
        while not self.peer.poll(0):
            if deadline is not None and loop.time() >= deadline:
                return False
            await _asyncio.sleep(PEER_POLL)
        return True

    async def waitfor(self, nickname: str, timeout: Optional[float] = None) -> List[str]:
        """The identifiers of the known peers of that name; TimeoutError when none came in time."""
        deadline = _deadline(timeout)
        loop = _asyncio.get_running_loop()
        while True:
            found: List[str] = list(self.peer.waitfor(nickname, 0, empty_on_timeout=True))
            if found:
                return found
            if deadline is not None and loop.time() >= deadline:
                raise TimeoutError(f"timed out waiting for node {nickname}")
            await _asyncio.sleep(PEER_POLL)


