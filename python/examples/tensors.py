# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# numpy arrays in a TENS message, through the wire form and back.
import numpy as np
import qel

msg = qel.Message("DATA", qel.MessageLevel.info)
msg.set_label_object({"run": 7})
qel.tens.append(msg, np.arange(6, dtype=np.int16).reshape(2, 3))
qel.tens.append(msg, np.array(1 + 2j), metadata={"unit": "V"})  # complex, 0-d
print(msg.label())

got = qel.Message()
got.fromparts(msg.toparts())  # what a receiver holds
view = qel.tens.at(got, 0)  # no copy: read-only, keeps `got` alive
copy = qel.tens.at(got, 1, copy=True)  # a writable copy
print(view.dtype, view.shape, view.flags.writeable, view.tolist())
print(copy.dtype, copy.shape, copy)
try:
    got.clear_payload()  # the view pins the payload
except BufferError as e:
    print("BufferError")
