# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Fails unless the markdown file DOC quotes every file matching FILES (both relative to
# ROOT) whole, as
#     <!-- file: PATH -->
#     ```cpp
#     ...the file, byte for byte...
#     ```
# and names no file that does not exist. Keeps documentation from drifting from code the
# build compiles.
# usage: cmake -DROOT=dir -DDOC=docs/x.md -DFILES=glob -P CheckQuotedFiles.cmake
file(READ "${ROOT}/${DOC}" doc)
file(GLOB files RELATIVE "${ROOT}" "${ROOT}/${FILES}")
set(bad 0)
foreach(f IN LISTS files)
  file(READ "${ROOT}/${f}" body)
  string(FIND "${doc}" "<!-- file: ${f} -->\n```cpp\n${body}```\n" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${DOC} does not quote ${f} exactly: put the whole file between "
      "'<!-- file: ${f} -->' + '```cpp' and the closing '```'")
    set(bad 1)
  endif()
endforeach()
string(REGEX MATCHALL "<!-- file: [^ ]+ -->" markers "${doc}")
foreach(m IN LISTS markers)
  string(REGEX REPLACE "<!-- file: ([^ ]+) -->" "\\1" f "${m}")
  if(NOT EXISTS "${ROOT}/${f}")
    message(SEND_ERROR "${DOC} quotes ${f}, which does not exist")
    set(bad 1)
  endif()
endforeach()
if(NOT files)
  message(SEND_ERROR "no file matches ${FILES}")
endif()
