"""qel::level: the message levels."""
from ._qel import MessageLevel, level_name as name

__all__ = ["MessageLevel", "name"]
