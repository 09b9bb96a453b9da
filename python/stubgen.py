# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""Writes the stubs of the extension module qel._qel (DIR/qel/_qel/*.pyi) with mypy's
stubgen, from the module just built.   usage: python3 stubgen.py DIR (DIR on PYTHONPATH)"""
import os
import pathlib
import shutil
import sys

from mypy.stubgen import main

# The package's own wrappers (qel/_signatures.py) would hide the extension's signatures.
os.environ["QEL_STUBGEN"] = "1"

out = pathlib.Path(sys.argv[1])
shutil.rmtree(out / "qel" / "_qel", ignore_errors=True)  # no stub of a name that is gone
main(["--quiet", "-p", "qel._qel", "-o", str(out)])

# This stubgen takes pybind11's static methods for instance methods without a signature:
# write them from the signature line pybind11 puts first in each docstring.
import importlib  # noqa: E402
import inspect  # noqa: E402
import re  # noqa: E402

for stub in (out / "qel" / "_qel").rglob("*.pyi"):
    rel = stub.relative_to(out).with_suffix("")
    modname = ".".join(p for p in rel.parts if p != "__init__")
    module = importlib.import_module(modname)
    text = stub.read_text()
    for cname, cls in vars(module).items():
        if not inspect.isclass(cls):
            continue
        for name, attr in vars(cls).items():
            if not isinstance(attr, staticmethod):
                continue
            doc = (attr.__func__.__doc__ or "").strip().splitlines()
            if not doc or not doc[0].startswith(name + "("):
                continue
            pattern = re.compile(rf"(\n    )def {name}\(self, \*args, \*\*kwargs\) -> Any: \.\.\.")
            sig = doc[0].replace("qel._qel.", "")
            text = pattern.sub(lambda m: f"{m.group(1)}@staticmethod{m.group(1)}def {sig}: ...", text)
    stub.write_text(text)
