# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""qel::metrics: what every live port, flow, discovery agent, broker and gossip hub counts.

snapshot() returns a list of Sample (name, labels, value); sum(samples, name, labels) adds
the matching ones. serve("127.0.0.1:9464") serves them to Prometheus. The names are listed
in docs/metrics.md.
"""
from ._qel import metrics as _metrics

Sample = _metrics.Sample
snapshot = _metrics.snapshot
sum = _metrics.sum  # noqa: A001  (the C++ name)
exposition = _metrics.exposition
descriptions = _metrics.descriptions
serve = _metrics.serve
stop_serving = _metrics.stop_serving

__all__ = ["Sample", "snapshot", "sum", "exposition", "descriptions", "serve", "stop_serving"]
