# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""inspect.signature for the extension's methods: pybind11 puts each signature in the first
line of the docstring only, so inspect (and with it Jupyter, help tools, IDEs without stubs)
saw nothing. At import each method of one signature becomes a thin Python function with that
signature; it calls the extension's method unchanged. Overloaded methods (several
signatures) keep their docstrings, which list them all."""
import ast
import inspect
from typing import Any, Callable, List, Optional

_P = inspect.Parameter


class _Default:
    """A default as the docstring shows it, when it is no Python literal."""

    def __init__(self, text: str) -> None:
        self._text = text

    def __repr__(self) -> str:
        return self._text


def _split(text: str) -> List[str]:
    """Top-level comma-separated parts (brackets and quotes nest)."""
    parts, depth, quote, cur = [], 0, "", ""
    for ch in text:
        if quote:
            quote = "" if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
            continue
        cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def _default(text: str) -> Any:
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return _Default(text)


def signature_of(name: str, doc: Optional[str]) -> Optional[inspect.Signature]:
    """The signature in pybind11's first docstring line 'name(a: T, b: U = d) -> R'."""
    if not doc or not doc.startswith(name + "("):
        return None
    line = doc.splitlines()[0]
    close = line.rfind(")")
    if close < 0:
        return None
    ret = line[close + 1:].strip()
    params, kind = [], _P.POSITIONAL_OR_KEYWORD
    for part in _split(line[len(name) + 1:close]):
        if part == "*":
            kind = _P.KEYWORD_ONLY
            continue
        if part.startswith("**"):
            params.append(_P(part[2:].split(":")[0].strip(), _P.VAR_KEYWORD))
            continue
        if part.startswith("*"):
            params.append(_P(part[1:].split(":")[0].strip(), _P.VAR_POSITIONAL))
            kind = _P.KEYWORD_ONLY
            continue
        head, _, dflt = part.partition("=")
        pname, _, annot = head.partition(":")
        params.append(_P(pname.strip(), kind,
                         default=_default(dflt.strip()) if dflt else _P.empty,
                         annotation=annot.strip() or _P.empty))
    try:
        return inspect.Signature(params, return_annotation=ret[2:].strip() if ret.startswith("->") else _P.empty)
    except ValueError:  # an order inspect does not accept: leave the method as it is
        return None


def _wrapper(method: Callable[..., Any], sig: inspect.Signature, qualname: str) -> Callable[..., Any]:
    def call(*args: Any, **kwargs: Any) -> Any:
        return method(*args, **kwargs)

    call.__signature__ = sig  # type: ignore[attr-defined]
    call.__name__ = method.__name__
    call.__qualname__ = qualname
    call.__doc__ = method.__doc__
    call.__wrapped__ = method  # type: ignore[attr-defined]  # the extension's own, for hot loops
    return call


def give_signatures(cls: type) -> None:
    """Each public method of cls with one signature gets a wrapper that shows it."""
    for name, attr in list(vars(cls).items()):
        if name.startswith("_"):
            continue
        static = isinstance(attr, staticmethod)
        method = attr.__func__ if static else attr
        if type(method).__name__ not in ("builtin_function_or_method", "instancemethod"):
            continue
        sig = signature_of(name, getattr(method, "__doc__", None))
        if sig is None:
            continue
        call = _wrapper(getattr(cls, name), sig, f"{cls.__name__}.{name}")
        setattr(cls, name, staticmethod(call) if static else call)


def give_module_signatures(module: Any, names: List[str]) -> None:
    for name in names:
        fn = getattr(module, name)
        sig = signature_of(name, getattr(fn, "__doc__", None))
        if sig is not None:
            setattr(module, name, _wrapper(fn, sig, name))
