# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Every place that states qel's version agrees with the project's: `qel --version`, the
# CMake package's version file, qel.pc, the newest release of CHANGELOG.md and, when the
# Python binding was built, qel.__version__.
# usage: cmake -DVERSION=X.Y.Z -DQEL=PROGRAM -DBUILD=BUILD_DIR -DROOT=SOURCE_DIR
#              [-DPYTHON=python3] -P CheckVersions.cmake
set(failures "")
macro(expect what got)
  if(NOT "${got}" STREQUAL "${VERSION}")
    string(APPEND failures "  ${what} says '${got}', the project ${VERSION}\n")
  endif()
endmacro()

execute_process(COMMAND ${QEL} --version OUTPUT_VARIABLE out RESULT_VARIABLE status)
string(REGEX REPLACE "^qel ([^\n]*)\n$" "\\1" program "${out}")
expect("qel --version" "${program}")

file(STRINGS ${BUILD}/qelConfigVersion.cmake line REGEX "^set\\(PACKAGE_VERSION \"")
string(REGEX REPLACE "^set\\(PACKAGE_VERSION \"([^\"]*)\"\\)$" "\\1" config "${line}")
expect("qelConfigVersion.cmake" "${config}")

file(STRINGS ${BUILD}/qel.pc line REGEX "^Version:")
string(REGEX REPLACE "^Version: *" "" pc "${line}")
expect("qel.pc" "${pc}")

# The first release heading, "## [X.Y.Z] - DATE" (an "Unreleased" heading may come first).
file(STRINGS ${ROOT}/CHANGELOG.md headings REGEX "^## \\[[0-9]")
list(GET headings 0 newest)
string(REGEX REPLACE "^## \\[([^]]*)\\].*$" "\\1" changelog "${newest}")
expect("CHANGELOG.md" "${changelog}")

if(PYTHON AND EXISTS ${BUILD}/python/qel)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${BUILD}/python PYTHONDONTWRITEBYTECODE=1
    ${PYTHON} -c "import qel; print(qel.__version__)"
    OUTPUT_VARIABLE py OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  expect("qel.__version__" "${py}")
endif()

if(failures)
  message(FATAL_ERROR "versions disagree:\n${failures}")
endif()
message(STATUS "qel ${VERSION} everywhere")
