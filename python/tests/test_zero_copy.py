# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""copy=False: frames that lend a buffer's memory, kept alive until the frame is freed."""
import subprocess
import sys
import textwrap
import time
import weakref

import numpy as np
import pytest

import qel
from conftest import child_env


def address_of(view):
    return view.__array_interface__["data"][0]


@pytest.mark.parametrize("copy", [False, True])
def test_a_lent_array_is_the_frame_and_a_copied_one_is_not(copy):
    a = np.arange(1 << 16, dtype=np.float32)
    msg = qel.Message()
    qel.tens.append(msg, a, copy=copy)
    view = qel.tens.at(msg, 0)
    assert (address_of(view) == a.ctypes.data) is not copy
    a[3] = -1.0  # a lent array is the message's payload
    assert (view[3] == -1.0) is not copy


@pytest.mark.parametrize("make", [bytearray, lambda b: memoryview(bytearray(b))], ids=["bytearray", "memoryview"])
def test_message_add_lends_any_buffer(make):
    buf = make(b"abcdef")
    msg = qel.Message()
    msg.add(buf, copy=False)
    buf[0] = ord("X")
    assert msg.payload() == [b"Xbcdef"]
    msg.add(b"immutable bytes", copy=False)
    assert msg.payload()[1] == b"immutable bytes"


def wait_gone(ref, limit=5.0):
    deadline = time.monotonic() + limit
    while ref() is not None and time.monotonic() < deadline:
        time.sleep(0.01)  # pending calls run between bytecodes
    return ref() is None


def test_the_buffer_lives_as_long_as_the_frame_and_no_longer():
    a = np.ones(1 << 20, dtype=np.uint8)
    ref = weakref.ref(a)
    msg = qel.Message()
    qel.tens.append(msg, a, copy=False)
    del a
    assert ref() is not None  # the frame holds it
    del msg
    assert ref() is None  # freed with the GIL held: released at once


def test_a_frame_freed_without_the_gil_releases_its_buffer_soon_after(server_client):
    server, client = server_client
    a = np.ones(4096, dtype=np.uint8)
    ref = weakref.ref(a)
    into = qel.Message()
    qel.tens.append(into, a, copy=False)
    del a
    client.send([b"new payload"], 5.0)
    server.recv(into, timeout=5.0)  # replaces the payload while the GIL is released
    assert into.payload() == [b"new payload"]
    assert wait_gone(ref)


def test_a_lent_message_sent_arrives_whole_and_is_released(server_client):
    server, client = server_client
    a = np.arange(1 << 18, dtype=np.int32)
    ref = weakref.ref(a)
    msg = qel.Message("TENS")
    qel.tens.append(msg, a, copy=False)
    client.send(msg, 5.0)
    got = server.recv(timeout=5.0)
    assert np.array_equal(qel.tens.at(got, 0), a)
    del a, msg
    assert wait_gone(ref)
    client.send(bytearray(b"lent"), 5.0, copy=False)
    assert server.recv(timeout=5.0).payload() == [b"lent"]


def test_a_buffer_that_is_not_contiguous_cannot_be_lent():
    strided = memoryview(bytearray(16))[::2]
    with pytest.raises(BufferError):
        qel.Message().add(strided, copy=False)
    msg = qel.Message()
    qel.tens.append(msg, np.arange(16)[::2], copy=False)  # numpy converts it first, and lends that
    assert qel.tens.at(msg, 0).tolist() == list(range(0, 16, 2))


def test_lent_frames_alive_at_exit_end_the_process_cleanly():
    code = textwrap.dedent("""
        import numpy as np, qel
        keep = qel.Message()
        qel.tens.append(keep, np.ones(1 << 20), copy=False)
        port = qel.Port("p", qel.DEALER)
        port.connect("tcp://127.0.0.1:9")
        port.online()
        queued = qel.Message()
        queued.add(bytearray(1 << 16), copy=False)
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env(), timeout=30)
    assert (out.returncode, out.stdout) == (0, "ok\n"), out.stderr
