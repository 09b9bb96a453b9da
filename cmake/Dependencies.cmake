# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# The draft libzmq lives in a private prefix built by scripts/setup-zmq-draft.sh.
# Finding it first, and only there, stops cppzmq falling back to Debian's non-draft libzmq.
set(QEL_ZMQ_PREFIX "${PROJECT_SOURCE_DIR}/build/_deps/zmq-draft" CACHE PATH "prefix of the draft libzmq")
find_package(ZeroMQ 4.3.4 CONFIG PATHS "${QEL_ZMQ_PREFIX}" NO_DEFAULT_PATH)
if(NOT ZeroMQ_FOUND)
  # Indented lines keep their breaks in CMake's output.
  message(FATAL_ERROR
    "qel: no draft-API libzmq in QEL_ZMQ_PREFIX=${QEL_ZMQ_PREFIX}\n"
    " qel needs a libzmq built with ZeroMQ's draft API, which Debian's is not. Run once\n"
    "   sh scripts/setup.sh\n"
    " which installs the Debian packages and builds one into build/_deps/zmq-draft, found\n"
    " there by any build tree of this clone; or build one elsewhere with\n"
    "   sh scripts/setup.sh DIR\n"
    " and configure with -DQEL_ZMQ_PREFIX=DIR/_deps/zmq-draft. See docs/building.md.")
endif()
find_package(cppzmq 4.9 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CZMQ REQUIRED IMPORTED_TARGET libczmq>=4.2)
find_package(nlohmann_json 3.7 REQUIRED)
find_package(spdlog 1.5 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Threads REQUIRED)
# Prometheus exposition of the library's counters (docs/metrics.md).
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(civetweb CONFIG REQUIRED)

add_library(qel_zmq INTERFACE)
target_link_libraries(qel_zmq INTERFACE cppzmq)
# Neither libzmq's target nor its .pc carries the draft switch: users of our headers need it too.
target_compile_definitions(qel_zmq INTERFACE ZMQ_BUILD_DRAFT_API)
