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
file(WRITE "${OUT}.include" "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
  --name "look at a qel network and try its services" --section 1
  --include "${OUT}.include" --output "${OUT}" ${QEL}
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${status}): ${err}")
endif()
