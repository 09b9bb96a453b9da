# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""python3 -m qel peers|send|recv: the qel program's commands of those names, on the binding.

Same options, output and exit statuses as `qel peers`, `qel send` and `qel recv`
(docs/qel-tool.md), and either end works with the other program's: 0 when the job
completed, 1 with one line "qel COMMAND: ..." on stderr when it failed, 2 for a usage
error, 130 after Ctrl-C (SIGINT) or SIGTERM, a flow having sent an EOT labelled
{"interrupted": true}. Like the C++ program it installs the library's SIGINT and SIGTERM
handlers (every wait then ends as interrupted, naming what it waited for), so it ends on
Ctrl-C even when started with SIGINT ignored (a shell's background job).
"""
import argparse
import functools
import json
import os
import sys
import threading
import time

import qel
from qel import tens
from qel._qel import _interrupted as interrupted
from qel._progress import Progress

# The label key of an EOT that ends a flow cut short by SIGINT or SIGTERM.
INTERRUPTED_KEY = "interrupted"
# Payloads from this size on are lent to their message rather than copied (as pyzmq's
# zmq.COPY_THRESHOLD).
COPY_THRESHOLD = 65536
# How long an interrupted end waits for the answer to its EOT.
INTERRUPTED_LINGER = 1.0


class JobFailure(Exception):
    """A failure of the job, with the one line that says what failed."""


def fail(what):
    raise JobFailure(what)


def end_interrupted(flow, here):
    """Ends a flow that did not run to its end, politely and without waiting long.

    here: this end was asked to stop; it says so in an EOT and takes in what the peer still
    had in flight until the answer (closing a connection with unread input makes TCP reset
    it, which can cost the peer our EOT). Otherwise the peer ended early and is answered.
    Nothing here is the job's result, so failures are not raised.
    """
    try:
        if not here:
            flow.eotack()
            return
        eot = qel.Message("FLOW", qel.MessageLevel.undefined)
        eot.set_label_object({INTERRUPTED_KEY: True})
        flow.eotack(eot)
        flow.set_timeout(0)
        until = time.monotonic() + INTERRUPTED_LINGER
        while time.monotonic() < until:
            try:
                m = flow.recv()
            except TimeoutError:
                time.sleep(0.002)
                continue
            label = m.label_object()
            if isinstance(label, dict) and label.get("flow") == "EOT":
                return
    except (Exception, KeyboardInterrupt):
        pass


class StatsLine:
    """--stats SECONDS: a rate line on stderr at that interval from one port's counters."""

    def __init__(self, seconds, node, port, sending):
        self._match = {"node": node, "port": port}
        self._messages = "qel_port_messages_sent_total" if sending else "qel_port_messages_received_total"
        self._bytes = "qel_port_bytes_sent_total" if sending else "qel_port_bytes_received_total"
        self._stop = threading.Event()
        self._thread = None
        if seconds > 0:
            self._thread = threading.Thread(target=self._run, args=(seconds,), daemon=True)
            self._thread.start()

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()

    def _run(self, every):
        last = time.monotonic()
        messages = byte_count = stalls = 0.0
        while not self._stop.wait(every):
            samples = qel.metrics.snapshot()
            now = time.monotonic()
            secs = now - last
            m = qel.metrics.sum(samples, self._messages, self._match)
            b = qel.metrics.sum(samples, self._bytes, self._match)
            st = qel.metrics.sum(samples, "qel_flow_credit_stalls_total", self._match)
            sys.stderr.write(f"stats: {(m - messages) / secs:.0f} msg/s, {(b - byte_count) / secs / 1e6:.2f} MB/s, "
                             f"{st - stalls:.0f} credit stalls\n")
            messages, byte_count, stalls, last = m, b, st, now


def split_headers(headers):
    """qel.port.PORT.LEAF headers as ports {PORT: [socket, address, {leaf: value}]}; the rest plain."""
    ports, plain = {}, {}
    for key, value in sorted(headers.items()):
        dot = key.rfind(".")
        if not key.startswith("qel.port.") or dot <= len("qel.port."):
            plain[key] = value
            continue
        view = ports.setdefault(key[len("qel.port."):dot], ["", "", {}])
        leaf = key[dot + 1:]
        if leaf == "socket":
            view[0] = value
        elif leaf == "address":
            view[1] = value
        else:
            view[2][leaf] = value
    return dict(sorted(ports.items())), plain


def node_json(event, uuid, info):
    ports, plain = split_headers(info.headers)
    j = {"headers": plain,
         "name": info.nick,
         "ports": {name: {"addresses": [a for a in address.split(" ") if a], "headers": other, "socket": socket}
                   for name, (socket, address, other) in ports.items()},
         "uuid": uuid}
    if event is not None:
        j["event"] = event
    key = info.headers.get(qel.PUBLIC_KEY_HEADER)
    if key is not None:
        j["key"] = qel.short_key(key)
    return json.dumps(j, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def print_node(mark, uuid, info):
    key = info.headers.get(qel.PUBLIC_KEY_HEADER)
    if key is None:
        print(f"{mark} {info.nick}  ({uuid})")
    else:  # secure mode: the node's key, short
        print(f"{mark} {info.nick}  ({uuid})  key {qel.short_key(key)}")
    if mark == "-":
        return
    ports, plain = split_headers(info.headers)
    for name, (socket, address, other) in ports.items():
        print(f"    port {name:<16} {socket:<8} {address or '(no address)'}")
        for leaf, value in sorted(other.items()):
            print(f"         {'':<16} {leaf} = {value}")
    for k, value in plain.items():
        print(f"    {k} = {value}")


def report(as_json, event, uuid, info):
    if as_json:
        print(node_json(event, uuid, info))
    else:
        print_node("+" if event == "enter" else "-", uuid, info)
    sys.stdout.flush()


def run_peers(o):
    nick = o.name or f"qel-peers-{os.getpid()}"
    shown = {}
    stopped = False  # Ctrl-C: the loop ends, as the C++ program's, without a line of its own
    with qel.Peer(nick, {}) as peer:
        deadline = time.monotonic() + o.wait / 1000.0
        try:
            while not interrupted():
                slice_s = 0.2
                if o.once:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    slice_s = min(slice_s, left)
                if not peer.poll(slice_s) or o.once:
                    continue
                now = peer.peers()
                for uuid, info in sorted(now.items()):
                    if uuid not in shown:
                        report(o.json, "enter", uuid, info)
                for uuid, info in sorted(shown.items()):
                    if uuid not in now:
                        report(o.json, "exit", uuid, info)
                shown = now
        except KeyboardInterrupt:
            pass
        stopped = interrupted()
        if o.once:
            now = peer.peers()
            for uuid, info in sorted(now.items()):
                if o.json:
                    print(node_json(None, uuid, info))
                else:
                    print_node("*", uuid, info)
            if not o.json:
                print(f"{len(now)} node(s)")
    return 130 if stopped else 0


def unwrapped(method, obj):
    """obj's method without the wrapper that gives it a signature (qel/_signatures.py)."""
    return functools.partial(getattr(method, "__wrapped__", method), obj)


def why_not_found(node):
    """What may explain a node that was not found, as the C++ program says it: handshakes
    this process refused (secure mode), the nodes it did see."""
    why = ""
    refused = qel._qel.refused_handshakes()
    if refused["keys"]:
        why += (f"; this process refused {refused['keys']} handshake(s) of keys not in its allow list "
                f"{node.security().allow()} (QEL_CURVE_ALLOW): put the peer's public file there, "
                "and this host's in the peer's")
    if refused["no_curve"]:
        why += (f"; this process refused {refused['no_curve']} connection(s) without CURVE: "
                "the peer runs in plain mode (no QEL_CURVE_CERT)")
    seen = ", ".join(node.peer_names())
    if seen:
        why += f"; the nodes seen: {seen}"
    return why


def run_send(o):
    timeout = o.timeout / 1000.0
    where = f"node {o.NODE} port {o.port}"
    node = qel.Node(o.name, 1)
    port = node.port(o.port, qel.CLIENT)
    port.connect(o.NODE, o.port)
    try:
        node.online({}, timeout)
    except TimeoutError as e:
        fail(f"{e}{why_not_found(node)}")
    flow = qel.Flow(port, qel.direction_e.extract, o.credit, timeout)
    try:
        flow.bot()
    except qel.FlowTimeoutError:
        raise
    except TimeoutError:
        fail(f"{where} did not answer the BOT within {o.timeout} ms")
    sys.stderr.write(f"sending {o.count} x {o.size} B to {o.NODE}/{o.port}, credit {flow.total_credit()}\n")
    stats = StatsLine(o.stats, node.nick(), o.port, True)
    try:
        return send_flow(o, node, flow, where)
    finally:
        stats.close()


def send_flow(o, node, flow, where):
    progress = Progress("sent", o.count)
    payload = bytes(o.size)

    def sent_text():
        return f"{progress.count} of {o.count} messages"

    # Looked up once: at small sizes the loop's own cost shows in the rate.
    form, info, shape, append, step = tens.form, qel.MessageLevel.info, [o.size], tens.append, progress.step
    put = unwrapped(qel.Flow.put, flow)
    # Large payloads are lent (the same bytes each time: no copy per message); below pyzmq's
    # copy threshold a copy costs less than lending.
    copy_it = o.size < COPY_THRESHOLD
    message = qel.Message
    try:
        while progress.count < o.count and not interrupted():
            dat = message(form, info)
            append(dat, payload, shape, 1, "u", copy=copy_it)
            try:
                put(dat)
            except qel.FlowTimeoutError:
                raise
            except TimeoutError:
                progress.abandon()
                fail(f"{where} paid no credit for {o.timeout} ms after {sent_text()}")
            step(o.size)
        if not interrupted():
            try:
                flow.eot()
            except qel.FlowTimeoutError:
                raise
            except TimeoutError:
                progress.abandon()
                fail(f"{where} did not answer the EOT within {o.timeout} ms")
            progress.finish()
            node.offline()
            return 0
    except qel.EndOfTransmission:
        end_interrupted(flow, here=False)
        progress.abandon()
        fail(f"{where} ended the flow after {sent_text()}")
    except JobFailure:
        raise
    except KeyboardInterrupt:
        pass  # a wait that saw the interruption
    except Exception as e:
        # Anything else is the job's failure, said with how far it got.
        if not interrupted():
            progress.abandon()
            fail(f"the flow to {where} failed after {sent_text()}: {e}")
    end_interrupted(flow, here=True)
    progress.abandon()
    sys.stderr.write(f"qel send: interrupted after {sent_text()}\n")
    return 130


def run_recv(o):
    node = qel.Node(o.name, 2)
    port = node.port(o.port, qel.SERVER)
    port.bind()
    node.online()
    sys.stderr.write(f"node {node.nick()} waiting on port {o.port}\n")
    # Waiting for a giver to show up has no limit (Ctrl-C ends it); once the flow is open,
    # a giver silent for longer than the time-out has failed.
    flow = qel.Flow(port, qel.direction_e.inject, o.credit, None)
    flow.set_pay_batch(o.pay_batch)
    flow.bot()
    flow.set_timeout(o.timeout / 1000.0)
    stats = StatsLine(o.stats, node.nick(), o.port, False)
    try:
        return recv_flow(o, node, flow)
    finally:
        stats.close()


def recv_flow(o, node, flow):
    progress = Progress("received", 0)

    def got_text():
        return f"{progress.count} messages"

    try:
        message, get, step = qel.Message, unwrapped(qel.Flow.get, flow), progress.step
        while not interrupted():
            dat = message()
            try:
                get(dat)
            except qel.FlowTimeoutError:
                raise
            except TimeoutError:
                progress.abandon()
                fail(f"the giver on port {o.port} fell silent for {o.timeout} ms after {got_text()}")
            except qel.EndOfTransmission:
                label = dat.label_object()
                if isinstance(label, dict) and label.get(INTERRUPTED_KEY, False):
                    progress.abandon()
                    end_interrupted(flow, here=False)
                    fail(f"the giver on port {o.port} was interrupted after {got_text()}")
                # The giver counts the transfer done only on this answer: one that could
                # not leave is a failure here too.
                try:
                    flow.eotack()
                except TimeoutError:
                    progress.abandon()
                    fail(f"could not answer the giver's EOT on port {o.port} within {o.timeout} ms "
                         f"after {got_text()}")
                progress.finish()
                node.offline()
                return 0
            step(sum(dat.payload_sizes()))
    except JobFailure:
        raise
    except KeyboardInterrupt:
        pass
    except Exception as e:
        # A peer that vanished is heard of at once on a SERVER port, as soon as what it
        # sent before has been taken.
        if not interrupted():
            progress.abandon()
            fail(f"the flow on port {o.port} failed after {got_text()}: {e}")
    end_interrupted(flow, here=True)
    progress.abandon()
    sys.stderr.write(f"qel recv: interrupted after {got_text()}\n")
    return 130


def ranged(lo, hi):
    def check(text):
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not an integer")
        if not lo <= v <= hi:
            raise argparse.ArgumentTypeError(f"{v} not in range [{lo} - {hi}]")
        return v
    return check


def common_options(p, name):
    p.add_argument("--port", default="flow", help="the port's name (default: %(default)s)")
    p.add_argument("--credit", type=ranged(1, 100000), default=10,
                   help="the credit this end asks for (give) or offers (take) (default: %(default)s)")
    p.add_argument("--name", default=name, help="the name this node announces (default: %(default)s)")
    p.add_argument("--timeout", type=ranged(1, 3600000), default=5000,
                   help="milliseconds the peer may stay silent before the transfer fails "
                        "(default: %(default)s)")
    p.add_argument("--stats", type=ranged_float(0.0, 86400.0), default=0.0, metavar="SECONDS",
                   help="print a rate line to stderr every SECONDS (messages/s, MB/s, credit stalls); 0: none")


def ranged_float(lo, hi):
    def check(text):
        try:
            v = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number")
        if not lo <= v <= hi:
            raise argparse.ArgumentTypeError(f"{v} not in range [{lo} - {hi}]")
        return v
    return check


def verbosity_options(p, default):
    """-v/--verbose and -q/--quiet on the program and on every command: each -v takes one
    level off the log level, each -q adds one."""
    p.add_argument("-v", "--verbose", action="count", default=default, dest="verbose_" + p.prog.split()[-1],
                   help="log more: one level per -v")
    p.add_argument("-q", "--quiet", action="count", default=default, dest="quiet_" + p.prog.split()[-1],
                   help="log less: one level per -q")


def parser():
    p = argparse.ArgumentParser(
        prog="python3 -m qel",
        description="The qel program's peers, send and recv on the Python binding. Logging follows "
                    "SPDLOG_LEVEL (-v and -q move one level from it) and goes to stderr. Ctrl-C ends "
                    "any command politely, with exit status 130.",
        epilog="'python3 -m qel COMMAND --help' tells more.")
    verbosity_options(p, 0)
    p.add_argument("--version", action="version", version=f"qel {qel.__version__}",
                   help="print the library's version and exit")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    pe = sub.add_parser(
        "peers", help="show the nodes on the discovery network, live",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Joins discovery and shows every node present with its ports (name, socket type,\n"
                    "addresses) and other headers, updating as nodes enter (+) and leave (-), until\n"
                    "Ctrl-C. The interface follows ZSYS_INTERFACE; with no usable interface, loopback.")
    pe.add_argument("--once", action="store_true", help="print one snapshot after --wait milliseconds and exit")
    pe.add_argument("--json", action="store_true", help="one JSON object per event (or per node with --once)")
    pe.add_argument("--wait", type=ranged(0, 3600000), default=2000,
                    help="how long --once listens before printing, in ms (default: %(default)s)")
    pe.add_argument("--name", default="", help="the name this listener announces (default qel-peers-<pid>)")
    verbosity_options(pe, 0)
    s = sub.add_parser(
        "send", help="give a flow of messages to a node found by name",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Starts a node whose CLIENT port connects by discovery to the port of the node\n"
                    "NODE, gives it a flow of COUNT tensor messages of SIZE bytes each, then ends the\n"
                    "flow. Progress goes to stderr, the closing count and rate to stdout. Exits 0 once\n"
                    "the taker answered the closing EOT; 1 when NODE or its port cannot be reached or\n"
                    "the taker ends the flow early or pays no credit for TIMEOUT ms; 130 after Ctrl-C\n"
                    "(SIGINT) or SIGTERM, having sent an EOT labelled {\"interrupted\":true}.")
    s.add_argument("NODE", help="the name of the node to give to")
    common_options(s, "qel-send")
    s.add_argument("--count", type=ranged(0, 1000000000), default=1000, help="how many messages (default: %(default)s)")
    s.add_argument("--size", type=ranged(0, 1 << 30), default=1024, help="the bytes of each message (default: %(default)s)")
    verbosity_options(s, 0)
    r = sub.add_parser(
        "recv", help="take a flow of messages on a named node",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Starts a node with a SERVER port and takes one flow from whoever connects, until\n"
                    "the giver ends it. Progress goes to stderr, the closing count and rate to stdout.\n"
                    "Waits for a giver without limit; exits 0 once the giver's closing EOT came, 1 when\n"
                    "the giver was interrupted or fell silent for TIMEOUT ms, 130 after Ctrl-C (SIGINT)\n"
                    "or SIGTERM, having sent an EOT labelled {\"interrupted\":true}.")
    common_options(r, "qel-recv")
    r.add_argument("--pay-batch", type=ranged(1, 100000), default=1,
                   help="pay credit back once this much has been returned (above the credit: the "
                        "whole credit); fewer PAY messages, the giver waits longer for credit "
                        "(default: %(default)s)")
    verbosity_options(r, 0)
    return p


def interrupted_line(text):
    """The library's text for a wait that the signal ended names what it waited for; another
    error that came with the signal is shown in brackets (as the C++ program's line)."""
    if not text:
        return "interrupted"
    if "interrupt" in text or "interupt" in text:
        return text
    return f"interrupted ({text})"


def main(argv=None):
    # The C++ program's handlers, whatever it inherited (SIG_IGN in a shell's background job):
    # SIGINT and SIGTERM set the flag every wait of the library sees.
    qel._qel._catch_signals()
    p = parser()
    o = p.parse_args(argv)  # usage errors: argparse's text on stderr, status 2
    if o.command is None:
        p.print_usage(sys.stderr)
        sys.stderr.write("python3 -m qel: error: a COMMAND is required (peers, send or recv)\n")
        return 2
    # stdout carries results only: every log line goes to stderr.
    qel.init_logging(to_stderr=True)
    verbosity = sum(getattr(o, k) for k in vars(o) if k.startswith("verbose_")) - \
        sum(getattr(o, k) for k in vars(o) if k.startswith("quiet_"))
    if verbosity:
        qel.set_log_level(min(6, max(0, qel.log_level() - verbosity)))
    run = {"peers": run_peers, "send": run_send, "recv": run_recv}[o.command]
    # 0 only when the job completed; 130 once SIGINT or SIGTERM asked it to stop; 1 with one
    # line naming what failed.
    try:
        status = run(o)
    except KeyboardInterrupt as e:  # a wait the signal ended, with what it waited for
        sys.stderr.write(f"qel {o.command}: {interrupted_line(str(e))}\n")
        return 130
    except Exception as e:
        sys.stderr.write(f"qel {o.command}: {interrupted_line(str(e)) if interrupted() else e}\n")
        return 130 if interrupted() else 1
    return 130 if interrupted() else status


if __name__ == "__main__":
    sys.exit(main())
