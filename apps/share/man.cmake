# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# The qel(1) man page, made by help2man from the program's own help: the program's --help
# and --version, then a COMMANDS section with every command's help, in the order
# 'qel __complete' lists the commands.
# usage: cmake -DQEL=PROGRAM -DHELP2MAN=PATH -DOUT=qel.1 -P man.cmake
execute_process(COMMAND ${QEL} __complete OUTPUT_VARIABLE words RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${QEL} __complete failed (${status})")
endif()
string(REPLACE "\n" ";" words "${words}")
set(include "[COMMANDS]\n")
foreach(word IN LISTS words)
  if(word STREQUAL "" OR word MATCHES "^-")
    continue()
  endif()
  execute_process(COMMAND ${QEL} help ${word} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${QEL} help ${word} failed (${status})")
  endif()
  # roff: a backslash is \e; a line may not begin with a dot or an apostrophe.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(APPEND include ".SS \"qel ${word}\"\n.nf\n${text}\n.fi\n")
endforeach()
# The sections help2man cannot take from --help.
string(APPEND include [=[
[ENVIRONMENT]
.TP
.B SPDLOG_LEVEL
The log level: trace, debug, info, warning, error, critical or off (-v and -q move one level from it). Logging goes to stderr.
.TP
.B ZSYS_INTERFACE
The network interface discovery uses (peers, send, recv); lo keeps a try on one machine to itself.
.TP
.B QEL_GOSSIP_CONNECT
Gossip hubs, tcp://HOST:PORT separated by commas, used instead of broadcast beacons.
.TP
.BR QEL_CURVE_CERT ", " QEL_CURVE_ALLOW
Secure mode: this process's secret certificate (qel keygen writes one) and the directory of the public certificates it admits (or *).
.TP
.B QEL_METRICS
HOST:PORT where the command serves its counters for Prometheus, at /metrics.
[EXIT STATUS]
.TP
.B 0
The job completed (qel mmi: the broker answered 200).
.TP
.B 1
It failed; the last line on stderr says what failed and what to do.
.TP
.B 2
A usage error: an unknown command or option, a missing argument, a value that is not one (an endpoint that is not tcp://HOST:PORT, say).
.TP
.B 3
qel mmi only: the broker answered, and the answer is no (404 no worker, 501 no such mmi. service).
.TP
.B 130
SIGINT (Ctrl-C) or SIGTERM asked it to stop, and it ended politely.
[EXAMPLES]
.nf
qel broker tcp://127.0.0.1:5555 &
qel echo tcp://127.0.0.1:5555 &
qel request tcp://127.0.0.1:5555 echo hello world
qel mmi tcp://127.0.0.1:5555 echo
ZSYS_INTERFACE=lo qel recv --name sink &
ZSYS_INTERFACE=lo qel send sink --count 1k --size 4096
qel peers --once
qel keygen ~/.qel/$(hostname)
.fi
]=])
file(WRITE "${OUT}.include" "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
  --name "look at a qel network and try its services" --section 1
  --include "${OUT}.include" --output "${OUT}" ${QEL}
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${status}): ${err}")
endif()
