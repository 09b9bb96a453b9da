# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""numpy tensors in TENS messages: round trips of every number dtype and of shapes, the
view that keeps its message alive, and bad input refused."""
import gc
import threading

import numpy as np
import pytest

import qel
from qel import tens

DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
          np.float16, np.float32, np.float64, np.longdouble, np.complex64, np.complex128,
          np.clongdouble, np.bool_]
SHAPES = [(), (0,), (7,), (2, 3), (2, 1, 4)]


def sample(dtype, shape):
    n = int(np.prod(shape))
    a = (np.arange(n) * 3 - 5).astype(dtype)
    if np.dtype(dtype).kind == "c":
        a = a + 1j * np.arange(n)
    return a.astype(dtype).reshape(shape)


def received(msg):
    """msg as a receiver gets it: its frames through the wire and back."""
    back = qel.Message()
    back.fromparts(msg.toparts())
    return back


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_round_trip_keeps_dtype_shape_and_values(dtype, shape):
    a = sample(dtype, shape)
    msg = qel.Message("DATA")
    tens.append(msg, a, metadata={"name": "a"})
    b = tens.at(received(msg), 0)
    assert b.dtype == a.dtype and b.shape == a.shape
    np.testing.assert_array_equal(a, b)
    entry = msg.label_object()["TENS"]["tensors"][0]
    assert entry == {"dtype": tens.type_name(a.dtype), "part": 0, "shape": list(shape),
                     "word": a.dtype.itemsize, "metadata": {"name": "a"}}


def test_label_matches_the_cpp_layout():
    msg = qel.Message()
    tens.append(msg, np.zeros((2, 3), np.float32))
    assert msg.form() == "TENS"
    assert msg.label() == '{"TENS":{"tensors":[{"dtype":"f","part":0,"shape":[2,3],"word":4}]}}'


def test_non_contiguous_and_byte_swapped_arrays_travel_as_their_values():
    a = np.arange(24, dtype=">i4").reshape(4, 6)[:, ::2]
    msg = qel.Message()
    tens.append(msg, a)
    np.testing.assert_array_equal(tens.at(received(msg), 0), a)


def test_tensors_after_other_frames_find_their_part():
    msg = qel.Message("DATA")
    msg.add(b"not a tensor")
    tens.append(msg, np.arange(3, dtype=np.int16))
    tens.append(msg, np.ones(2, dtype=np.complex128))
    got = received(msg)
    np.testing.assert_array_equal(tens.at(got, 0), np.arange(3, dtype=np.int16))
    np.testing.assert_array_equal(tens.at(got, 1), np.ones(2, dtype=np.complex128))
    assert [t["part"] for t in got.label_object()["TENS"]["tensors"]] == [1, 2]


def test_view_is_read_only_and_copy_is_not():
    msg = received_with(np.arange(4.0))
    view = tens.at(msg, 0)
    with pytest.raises(ValueError):
        view[0] = 1.0
    copy = tens.at(msg, 0, copy=True)
    copy[0] = 9.0
    assert view[0] == 0.0


def received_with(a):
    msg = qel.Message()
    tens.append(msg, a)
    return received(msg)


def test_view_pins_the_payload_until_it_is_dropped():
    msg = received_with(np.arange(4))
    view = tens.at(msg, 0)
    for replace in (msg.clear_payload, lambda: msg.fromparts(msg.toparts()),
                    lambda: msg.decode(msg.encode())):
        with pytest.raises(BufferError):
            replace()
    msg.add(b"growing is fine")
    del view
    gc.collect()
    msg.clear_payload()
    assert msg.payload() == []


def test_view_keeps_a_message_alive_after_its_flow_ended(server_client):
    server, client = server_client
    big = np.arange(1 << 18, dtype=np.float64)  # 2 MiB: a frame on the heap, not inline
    giver = threading.Thread(target=give, args=(client, [big, -big]))
    giver.start()
    taker = qel.Flow(server, qel.direction_e.inject, 2, 5.0)
    taker.bot()
    views = [tens.at(m, 0) for m in taker]
    taker.eotack()
    giver.join()
    del taker
    server.offline()
    gc.collect()
    assert len(views) == 2 and isinstance(views[0].base, qel._qel._PayloadView)
    np.testing.assert_array_equal(views[0], big)
    np.testing.assert_array_equal(views[1], -big)


def give(port, arrays):
    """A giver of one DAT per array, then EOT."""
    flow = qel.Flow(port, qel.direction_e.extract, 2, 5.0)
    flow.bot()
    for a in arrays:
        dat = qel.Message()
        tens.append(dat, a)
        flow.put(dat)
    flow.eot()


@pytest.mark.parametrize("bad", [np.array(["a", "b"]), np.array([object()]),
                                 np.array(["2020-01-01"], dtype="datetime64[D]")],
                         ids=["str", "object", "datetime"])
def test_append_refuses_dtypes_that_are_no_numbers(bad):
    msg = qel.Message("DATA")
    with pytest.raises(TypeError, match="is no number type"):
        tens.append(msg, bad)
    assert msg.payload() == [] and msg.label() == ""


@pytest.mark.parametrize("data, shape, word, tn, error, text", [
    (bytes(20), [2, 3], 4, "f", ValueError, "frame of 20 bytes; its shape \\[2, 3\\] of word 4 needs 24"),
    (bytes(28), [2, 3], 4, "f", ValueError, "frame of 28 bytes"),
    (bytes(6), [3], 2, "?", TypeError, "dtype '\\?' of word 2"),
    (bytes(9), [3], 3, "i", TypeError, "dtype 'i' of word 3"),
])
def test_at_refuses_frames_that_do_not_match_their_entry(data, shape, word, tn, error, text):
    msg = qel.Message()
    tens.append(msg, data, shape, word, tn)
    with pytest.raises(error, match=text):
        tens.at(received(msg), 0)


def test_at_past_the_last_tensor_is_an_index_error_and_the_raw_frame_empty():
    msg = received_with(np.arange(2))
    with pytest.raises(IndexError):
        tens.at(msg, 1)
    assert tens.frame(msg, 1) == b""


def test_append_to_a_label_that_is_not_json_raises_the_json_error():
    msg = qel.Message("DATA")
    msg.set_label("not json")
    with pytest.raises(ValueError, match="parse"):
        tens.append(msg, np.arange(2))
    assert msg.form() == "TENS" and msg.payload() == []
