# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""Messages from Python: headers, both wire forms, and bad input refused as in C++."""
import pytest

import qel


def test_prefix_and_coordinates_round_trip_through_parts_and_frame():
    msg = qel.Message("DATA", qel.MessageLevel.warning)
    msg.set_label_object({"b": 1, "a": "é"})
    msg.set_coord(5, 7)
    msg.set_seqno(-1)
    msg.add(b"one")
    msg.add(bytearray(300))
    assert msg.label() == '{"a":"é","b":1}'
    for wire in ("parts", "frame"):
        back = qel.Message()
        if wire == "parts":
            back.fromparts(msg.toparts())
        else:
            back.decode(msg.encode())
        assert back.level() is qel.MessageLevel.warning
        assert back.form() == "DATA"
        assert back.label_object() == {"a": "é", "b": 1}
        assert (back.origin(), back.granule(), back.seqno()) == (5, 7, 2**64 - 1)
        assert back.payload() == [b"one", bytes(300)]


@pytest.mark.parametrize("form, stored", [("", "    "), ("TE", "TE  "), ("FLOW", "FLOW")])
def test_set_form_pads_to_four(form, stored):
    msg = qel.Message()
    msg.set_form(form)
    assert msg.form() == stored


@pytest.mark.parametrize("make", [lambda: qel.Message("TOOLONG"), lambda: qel.Message().set_form("FLOWING")],
                         ids=["constructor", "set_form"])
def test_a_form_longer_than_four_is_a_value_error_not_cut(make):
    # Regression: Message('TOOLONG').form() silently gave 'TOOL'.
    with pytest.raises(ValueError, match="at most four characters"):
        make()


@pytest.mark.parametrize("label", ["", "plain words"])
def test_label_object_is_none_without_json(label):
    msg = qel.Message("DATA")
    msg.set_label(label)
    assert msg.label_object() is None


def test_message_from_a_prefix_header():
    msg = qel.Message(qel.PrefixHeader("TENS", qel.MessageLevel.fatal, "{}"))
    assert msg.toparts()[0] == b"QEL8TENS{}"


@pytest.mark.parametrize("prefix", [b"", b"QEL0DAT", b"XYZ0DATA", b"qel0DATA"])
def test_bad_prefix_raises_the_library_error(prefix):
    msg = qel.Message("KEEP")
    with pytest.raises(RuntimeError, match="^failed to parse prefix from parts$"):
        msg.fromparts([prefix, bytes(24)])
    assert msg.form() == "KEEP"


def test_prefix_header_loads_refuses_short_or_foreign_bytes():
    h = qel.PrefixHeader()
    assert not h.loads(b"QEL0DAT")
    assert h.loads(b"QELADATAlabel") and h.level == 17 and h.label == "label"


@pytest.mark.parametrize("frame, text", [
    (b"\x05ab", "Malformed encoding, overflow in reading part"),
    (b"\xff\x00\x00", "Malformed encoding, overflow in reading size"),
])
def test_malformed_single_frame_raises_value_error_with_the_library_text(frame, text):
    with pytest.raises(ValueError, match=text):
        qel.Message().decode(frame)


def test_coordinate_codec_takes_exactly_24_bytes():
    c = qel.load_coord(qel.dump_coord(qel.CoordHeader(1, 2, 3)))
    assert (c.origin, c.granule, c.seqno) == (1, 2, 3)
    assert qel.load_coord(bytes(23)) is None


def test_version_is_the_library_version():
    import subprocess
    from conftest import QEL_APP
    out = subprocess.run([QEL_APP, "--version"], capture_output=True, text=True, check=True).stdout
    assert out.strip() == f"qel {qel.__version__}"


def test_stopwatch_counts_seconds():
    sw = qel.Stopwatch()
    sw.start()
    import time
    time.sleep(0.05)
    assert sw.stop() >= 0.05
    assert sw.hz(100) == pytest.approx(100 / sw.accum(), rel=0.01)
