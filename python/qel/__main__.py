# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""python3 -m qel send|recv: the qel program's send and recv, written on the binding.

Same options, output and exit statuses as `qel send` and `qel recv` (docs/qel-tool.md),
and either end works with the other program's: 0 when the job completed, 1 with one line
"qel COMMAND: ..." on stderr when it failed, 2 for a usage error, 130 after Ctrl-C
(SIGINT) or SIGTERM, having sent an EOT labelled {"interrupted": true}.
"""
import argparse
import signal
import sys
import time

import qel
from qel import tens
from qel._progress import Progress

# The label key of an EOT that ends a flow cut short by SIGINT or SIGTERM.
INTERRUPTED_KEY = "interrupted"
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


def run_send(o):
    timeout = o.timeout / 1000.0
    where = f"node {o.NODE} port {o.port}"
    node = qel.Node(o.name, 1)
    port = node.port(o.port, qel.CLIENT)
    port.connect(o.NODE, o.port)
    node.online({}, timeout)
    flow = qel.Flow(port, qel.direction_e.extract, o.credit, timeout)
    try:
        flow.bot()
    except qel.FlowTimeoutError:
        raise
    except TimeoutError:
        fail(f"{where} did not answer the BOT within {o.timeout} ms")
    sys.stderr.write(f"sending {o.count} x {o.size} B to {o.NODE}/{o.port}, credit {flow.total_credit()}\n")
    progress = Progress("sent", o.count)
    payload = bytes(o.size)

    def sent_text():
        return f"{progress.count} of {o.count} messages"

    try:
        while progress.count < o.count:
            dat = qel.Message(tens.form, qel.MessageLevel.info)
            tens.append(dat, payload, [o.size], 1, "u")
            try:
                flow.put(dat)
            except qel.FlowTimeoutError:
                raise
            except TimeoutError:
                progress.abandon()
                fail(f"{where} paid no credit for {o.timeout} ms after {sent_text()}")
            progress.step(o.size)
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
        pass
    except Exception as e:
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
    progress = Progress("received", 0)

    def got_text():
        return f"{progress.count} messages"

    try:
        while True:
            dat = qel.Message()
            try:
                flow.get(dat)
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
            progress.step(sum(dat.payload_sizes()))
    except JobFailure:
        raise
    except KeyboardInterrupt:
        pass
    except Exception as e:
        # A peer that vanished is heard of at once on a SERVER port, as soon as what it
        # sent before has been taken.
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


def parser():
    p = argparse.ArgumentParser(
        prog="python3 -m qel",
        description="The qel program's send and recv on the Python binding. Logging follows "
                    "SPDLOG_LEVEL and goes to stderr. Ctrl-C ends any command politely, with exit "
                    "status 130.",
        epilog="'python3 -m qel COMMAND --help' tells more.")
    p.add_argument("--version", action="version", version=f"qel {qel.__version__}",
                   help="print the library's version and exit")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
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
    return p


def _sigterm(signum, frame):
    # SIGTERM ends a command as Ctrl-C does, as in the C++ program.
    raise KeyboardInterrupt


def main(argv=None):
    p = parser()
    o = p.parse_args(argv)  # usage errors: argparse's text on stderr, status 2
    if o.command is None:
        p.print_usage(sys.stderr)
        sys.stderr.write("python3 -m qel: error: a COMMAND is required (send or recv)\n")
        return 2
    signal.signal(signal.SIGTERM, _sigterm)
    # stdout carries results only: every log line goes to stderr.
    qel.init_logging(to_stderr=True)
    run = run_send if o.command == "send" else run_recv
    try:
        return run(o)
    except KeyboardInterrupt:
        sys.stderr.write(f"qel {o.command}: interrupted\n")
        return 130
    except Exception as e:
        sys.stderr.write(f"qel {o.command}: {e}\n")
        return 1


if __name__ == "__main__":
    sys.exit(main())
