#!/usr/bin/env python3
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""Runs copies of gtest programs at once, pinned to a few CPUs, to shake out flakes and stalls.

usage: python3 scripts/stress.py --out DIR [--cpus 0,1] [--copies N] [--repeat N]
                                 [--filter GTEST_FILTER] [--stall SECONDS] [--total SECONDS]
                                 PROGRAM...

Each copy runs as `sh scripts/isolate.sh taskset -c CPUS PROGRAM --gtest_repeat=N` (its own
network namespace), writing DIR/<build>-<program>-<copy>.log. A copy whose log has not grown
for --stall seconds (or that outlives --total) is taken for stalled: every process of its
tree gets `gdb -batch -ex 'thread apply all bt'` into DIR/<name>.stall.txt, and then those
processes, and only those, are killed. At the end one line per copy: exit status, tests
passed, failure lines.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def tree(pid):
    """pid and its descendants, parents first."""
    out = [pid]
    try:
        with open(f'/proc/{pid}/task/{pid}/children') as f:
            for child in f.read().split():
                out += tree(int(child))
    except OSError:
        pass
    return out


def dump_and_kill(copy, out_dir, why):
    pids = tree(copy['proc'].pid)
    with open(os.path.join(out_dir, copy['name'] + '.stall.txt'), 'w') as f:
        f.write(f'{why}; processes {pids}\n')
        for pid in pids:
            try:
                with open(f'/proc/{pid}/cmdline') as c:
                    cmdline = c.read().replace('\0', ' ')
            except OSError:
                cmdline = '?'
            f.write(f'==== pid {pid}: {cmdline}\n')
            f.flush()
            try:
                r = subprocess.run(['gdb', '-p', str(pid), '-batch', '-ex', 'thread apply all bt'],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
                f.write(r.stdout.decode(errors='replace'))
            except subprocess.TimeoutExpired:
                f.write('gdb took too long\n')
    for pid in reversed(pids):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--out', required=True)
    ap.add_argument('--cpus', default='0,1')
    ap.add_argument('--copies', type=int, default=2)
    ap.add_argument('--repeat', type=int, default=20)
    ap.add_argument('--filter', default='')
    ap.add_argument('--stall', type=float, default=120.0)
    ap.add_argument('--total', type=float, default=1800.0)
    ap.add_argument('programs', nargs='+')
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)

    copies = []
    for prog in a.programs:
        build = os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(prog))))
        for n in range(a.copies):
            name = f'{build}-{os.path.basename(prog)}-{n}'
            log = os.path.join(a.out, name + '.log')
            cmd = ['sh', os.path.join(HERE, 'isolate.sh'), 'taskset', '-c', a.cpus, prog,
                   f'--gtest_repeat={a.repeat}']
            if a.filter:
                cmd.append('--gtest_filter=' + a.filter)
            with open(log, 'wb') as f:
                proc = subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT)
            copies.append({'proc': proc, 'name': name, 'log': log, 'size': 0, 'seen': time.time()})

    start = time.time()
    while any(c['proc'].poll() is None for c in copies):
        now = time.time()
        for c in copies:
            if c['proc'].poll() is not None:
                continue
            size = os.path.getsize(c['log'])
            if size != c['size']:
                c['size'], c['seen'] = size, now
            elif now - c['seen'] > a.stall or now - start > a.total:
                dump_and_kill(c, a.out, f'no output for {now - c["seen"]:.0f} s')
                print(f'STALL {c["name"]}: see {c["name"]}.stall.txt', flush=True)
                c['seen'] = now
        time.sleep(2)

    bad = 0
    for c in copies:
        with open(c['log'], errors='replace') as f:
            text = f.read()
        ok = text.count('[       OK ]')
        failed = text.count('[  FAILED  ]')
        bad += c['proc'].returncode != 0
        print(f'{c["name"]}: exit {c["proc"].returncode}, {ok} passed, {failed} failure lines')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
