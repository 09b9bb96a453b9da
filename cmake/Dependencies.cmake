# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# qel links the machine's one libzmq: Debian's zeromq3 rebuilt with the draft API and our
# patches, installed as libzmq5/libzmq3-dev <version>+qel1 by scripts/setup.sh, so qel,
# CZMQ, pyzmq and every other user of libzmq.so.5 in a process load the same library.
if(DEFINED QEL_ZMQ_PREFIX)
  message(STATUS "qel: QEL_ZMQ_PREFIX is ignored: qel links the machine's libzmq (docs/building.md)")
  # A tree configured against the private libzmq of earlier versions keeps its place in the
  # cache: forget it, so the machine's libzmq is found.
  foreach(_qel_cached ZeroMQ_DIR QEL_ZMQ_INCLUDE_DIR)
    if(QEL_ZMQ_PREFIX AND DEFINED CACHE{${_qel_cached}})
      string(FIND "$CACHE{${_qel_cached}}" "${QEL_ZMQ_PREFIX}" _qel_at)
      if(_qel_at EQUAL 0)
        unset(${_qel_cached} CACHE)
      endif()
    endif()
  endforeach()
  unset(QEL_ZMQ_PREFIX CACHE)
endif()
find_package(cppzmq 4.9 REQUIRED)
# What the configure checks: the header found and the library libzmq's target names. A cache
# variable, so a check can be pointed at another header.
get_target_property(_qel_zmq_inc libzmq INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(_qel_zmq_lib libzmq IMPORTED_LOCATION)
set(QEL_ZMQ_INCLUDE_DIR "${_qel_zmq_inc}" CACHE PATH "directory of the zmq.h the configure checks")
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_QUIET ON)
set(CMAKE_REQUIRED_INCLUDES "${QEL_ZMQ_INCLUDE_DIR}")
set(CMAKE_REQUIRED_LIBRARIES "${_qel_zmq_lib}")
set(CMAKE_REQUIRED_DEFINITIONS -DZMQ_BUILD_DRAFT_API)
check_cxx_source_compiles([[
#include <zmq.h>
int main() {
  zmq_msg_t m; zmq_msg_init(&m); zmq_msg_set_routing_id(&m, 1);
  const int ours[] = {ZMQ_MAXMSGTOTALSIZE, ZMQ_MAXMSGPARTS, ZMQ_MSGS_REFUSED};
  return ours[0] == 0; }]] QEL_ZMQ_HAS_DRAFT_AND_BOUNDS)
cmake_pop_check_state()
if(NOT QEL_ZMQ_HAS_DRAFT_AND_BOUNDS)
  # Checked again at the next configure, after the set-up.
  unset(QEL_ZMQ_HAS_DRAFT_AND_BOUNDS CACHE)
  # Indented lines keep their breaks in CMake's output.
  message(FATAL_ERROR
    "qel: the libzmq found (${QEL_ZMQ_INCLUDE_DIR}/zmq.h, ${_qel_zmq_lib}) lacks the draft API\n"
    " or qel's whole-message bounds (ZMQ_MAXMSGTOTALSIZE, ZMQ_MAXMSGPARTS). Debian's libzmq is\n"
    " built without them. Run once, as root,\n"
    "   sh scripts/setup.sh\n"
    " which installs the Debian packages qel needs and rebuilds Debian's libzmq with them as\n"
    " libzmq5/libzmq3-dev <version>+qel1, for the whole machine. See docs/building.md.")
endif()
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
