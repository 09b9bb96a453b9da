# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# A configure without the draft libzmq, as on a fresh clone before the set-up: it must fail
# saying what to run and which cache variable takes a prefix.
# usage: cmake -DROOT=SOURCE_DIR -DWORK=SCRATCH_DIR -P CheckFreshConfigure.cmake
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${ROOT}" -B "${WORK}"
  -DQEL_ZMQ_PREFIX=${WORK}/no-such-prefix -DQEL_BUILD_TESTS=OFF
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK}")
if(status EQUAL 0)
  message(FATAL_ERROR "configure without a draft libzmq succeeded")
endif()
foreach(text "scripts/setup.sh" "QEL_ZMQ_PREFIX=${WORK}/no-such-prefix" "-DQEL_ZMQ_PREFIX=" "docs/building.md")
  string(FIND "${err}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the configure error does not say \"${text}\":\n${err}")
  endif()
endforeach()
