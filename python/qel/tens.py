# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""qel::tens: numpy arrays in the payload frames of "TENS" messages.

append(msg, ndarray, metadata=None) copies the array into one frame and describes it in
the label; at(msg, i) gives the i-th tensor back as a numpy array of its dtype and shape,
a read-only view of the received frame that keeps the message alive (copy=True for a
writable copy). While views of a message live, its payload cannot be replaced
(BufferError), as a bytearray with exports cannot be resized.
"""
from ._qel import tens as _tens

form = _tens.form
append = _tens.append
at = _tens.at
frame = _tens.frame
type_name = _tens.type_name

__all__ = ["form", "append", "at", "frame", "type_name"]
