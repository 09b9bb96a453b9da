# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""qel::level: the message levels."""
from ._qel import MessageLevel, level_name as name

__all__ = ["MessageLevel", "name"]
