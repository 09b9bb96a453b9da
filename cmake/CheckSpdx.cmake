# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Fails unless every source file of the project (code, scripts, CMake files, templates)
# names its licence with an SPDX line within its first three lines (after a #! line).
# usage: cmake -DROOT=dir -P CheckSpdx.cmake
set(globs src/*.cpp src/*.hpp inc/*.hpp apps/*.cpp apps/*.hpp apps/*.cmake apps/*.bash
  tests/*.cpp tests/*.hpp bench/*.cpp bench/*.hpp bench/*.py fuzz/*.cpp examples/*.cpp
  examples/*.hpp testsupport/*.cpp testsupport/*.hpp python/*.cpp python/*.hpp python/*.py
  python/*.pyi consumer/*.cpp scripts/*.sh scripts/*.py cmake/*.cmake cmake/*.in
  debian/*.sh tests/*.sh CMakeLists.txt */CMakeLists.txt)
set(bad 0)
set(seen 0)
foreach(g IN LISTS globs)
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/${g}")
  foreach(f IN LISTS files)
    if(f MATCHES "^(build|\\.git)")
      continue()
    endif()
    math(EXPR seen "${seen} + 1")
    file(STRINGS "${ROOT}/${f}" head LIMIT_COUNT 3)
    string(FIND "${head}" "SPDX-License-Identifier: MPL-2.0" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${f} lacks its licence line: make its first line (after any #!) "
        "'// SPDX-License-Identifier: MPL-2.0' (or with '#' where '#' starts a comment)")
      set(bad 1)
    endif()
  endforeach()
endforeach()
if(seen EQUAL 0)
  message(SEND_ERROR "no source file found under ${ROOT}")
endif()
