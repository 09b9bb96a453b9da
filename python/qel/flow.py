# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""qel::flow: the flow protocol's enums and exceptions under their C++ names.

All four exceptions derive from qel.FlowError; timeout_error is also a TimeoutError.
"""
from ._qel import (
    direction_e, msgtype_e,
    LocalError as local_error,
    RemoteError as remote_error,
    FlowTimeoutError as timeout_error,
    EndOfTransmission as end_of_transmission,
)

__all__ = ["direction_e", "msgtype_e", "local_error", "remote_error", "timeout_error",
           "end_of_transmission"]
