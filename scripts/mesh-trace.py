#!/usr/bin/python3
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""What the pair that met last waited for, in each traced cold mesh of bench_peer.

    TRACE_LINES=1 TRACE_ZRE=1 bench_peer --benchmark_filter='BM_MeshAgainstReference/250' 2>err
    scripts/mesh-trace.py err

For each qel run: the host that saw all last and the peer it entered last, with both
sides' steps (first beacon out, the other's beacon heard, link made with our HELLO
queued, the other's HELLO received, ENTER) in ms from the hosts' release; then how the
steps spread over all pairs: the hosts' start, HELLO transit, first beacons heard late by
a host that was already listening (lost or unread datagrams), and the lines that are not
the plain path (drops, restarts, disconnections)."""
import collections
import datetime
import re
import statistics
import sys

LINE = re.compile(r'^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3,6})\] (?:\[\w*\] )?\[(\w+)\] '
                  r'\[zre (\S+)\] (.*)$')


def runs_of(path):
    runs, cur = [], None
    for line in open(path, errors='replace'):
        line = line.rstrip('\n')
        if line.startswith('TL-T0'):
            cur = {'t0': float(line.split()[3]), 'tl': [], 'ev': []}
            runs.append(cur)
        elif cur is None:
            continue
        elif line.startswith('TL '):
            _, host, ms, rest = line.split(' ', 3)
            cur['tl'].append((float(ms), int(host) + 1, rest))
        else:
            m = LINE.match(line)
            if m:
                ts = datetime.datetime.strptime(m.group(1), '%Y-%m-%d %H:%M:%S.%f')
                ts = ts.replace(tzinfo=datetime.timezone.utc).timestamp()
                cur['ev'].append(((ts - cur['t0']) * 1000.0, m.group(3), m.group(4)))
    return [r for r in runs if r['ev']]


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * p))] if v else float('nan')


def report(k, r):
    name_of, first = {}, {}
    for t, who, text in r['ev']:
        if text.endswith('first beacon out'):
            name_of[text.split()[0]] = who
            first[who] = t
    nm = lambda u: name_of.get(u, u[:6])
    heard, link, hello_in, enter = {}, {}, {}, {}
    other = collections.Counter()
    for t, who, text in r['ev']:
        w = text.split()
        if w[:2] == ['beacon', 'from']:
            heard.setdefault((who, nm(w[2])), t)
        elif w[:2] == ['link', 'to']:
            link.setdefault((who, nm(w[2])), t)
        elif w[:3] == ['recv', 'id', '1']:
            hello_in.setdefault((who, nm(w[6])), t)
        elif w[0] == 'ENTER':
            enter.setdefault((who, nm(w[1])), t)
        elif not text.endswith('first beacon out') and w[:2] != ['recv', 'id']:
            text = re.sub(r'"[^"]*"|tcp://\S+', 'E', text)
            other[re.sub(r'\d+', '#', re.sub(r'[0-9A-F]{32}', 'U', text))] += 1
    n = len(first)
    done = {h: ms for ms, h, rest in r['tl'] if rest == 'PEERS %d' % (n - 1)}
    if not done:
        print('run %d: not all met' % k)
        return
    x = 'p%d' % max(done, key=done.get)
    last = max(((t, b) for (a, b), t in enter.items() if a == x), default=(0, '?'))
    y = last[1]
    print('run %d: %d hosts, all saw all at %.0f ms; last %s, whose last ENTER was %s' %
          (k, n, max(done.values()), x, y))
    f = lambda d, a, b: '%.0f' % d[(a, b)] if (a, b) in d else '-'
    for a, b in ((x, y), (y, x)):
        print('  %s: first beacon %s, heard %s %s, link and HELLO %s, %s got it %s, ENTER %s' %
              (a, '%.0f' % first.get(a, -1), b, f(heard, a, b), f(link, a, b), b,
               f(hello_in, b, a), f(enter, a, b)))
    fb = list(first.values())
    print('  hosts up (first beacon): median %.0f, max %.0f' % (statistics.median(fb), max(fb)))
    transit = [hello_in[(b, a)] - t for (a, b), t in link.items() if (b, a) in hello_in]
    print('  HELLO queued to received: median %.0f, p90 %.0f, max %.0f (%d)' %
          (statistics.median(transit), pct(transit, .9), max(transit), len(transit)))
    listening = late = 0
    for a in first:
        for b in first:
            if a != b and first[a] < first[b] - 5 and (a, b) in heard:
                listening += 1
                late += heard[(a, b)] > first[b] + 500
    print('  first beacons heard over 500 ms late by a host already listening: %d of %d' %
          (late, listening))
    print('  other lines until the end:', dict(other.most_common(8)))


for k, r in enumerate(runs_of(sys.argv[1])):
    report(k, r)
