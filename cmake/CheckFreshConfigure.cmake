# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# A configure against a libzmq without our patches, as on a fresh machine before the
# set-up (Debian's own zmq.h: the installed one without our options): it must fail saying
# what to run. A QEL_ZMQ_PREFIX left over from older instructions changes nothing.
# usage: cmake -DROOT=SOURCE_DIR -DWORK=SCRATCH_DIR -P CheckFreshConfigure.cmake
file(REMOVE_RECURSE "${WORK}")
file(STRINGS /usr/include/zmq.h lines)
set(stock "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "ZMQ_MAXMSGTOTALSIZE|ZMQ_MAXMSGPARTS|ZMQ_MSGS_REFUSED")
    string(APPEND stock "${line}\n")
  endif()
endforeach()
file(WRITE "${WORK}/stock/zmq.h" "${stock}")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${ROOT}" -B "${WORK}/build"
  -DQEL_ZMQ_INCLUDE_DIR=${WORK}/stock -DQEL_ZMQ_PREFIX=${WORK}/no-such-prefix -DQEL_BUILD_TESTS=OFF
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK}")
if(status EQUAL 0)
  message(FATAL_ERROR "configure against a libzmq without our patches succeeded")
endif()
foreach(text "lacks the draft API" "${WORK}/stock/zmq.h" "sh scripts/setup.sh" "docs/building.md")
  string(FIND "${err}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the configure error does not say \"${text}\":\n${err}")
  endif()
endforeach()
string(FIND "${out}" "QEL_ZMQ_PREFIX is ignored" at)
if(at EQUAL -1)
  message(FATAL_ERROR "a QEL_ZMQ_PREFIX given is not said to be ignored:\n${out}")
endif()
