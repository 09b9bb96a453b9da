# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# The installed package: library, headers, the private draft libzmq it needs,
# qelConfig.cmake (+ version file) and qel.pc.
include(CMakePackageConfigHelpers)

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel)
# The draft libzmq travels with the package so consumers never load Debian's non-draft one.
set(QEL_ZMQ_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/qel/zmq-draft)

set_target_properties(qel PROPERTIES
  INSTALL_RPATH "$ORIGIN;$ORIGIN/qel/zmq-draft/lib")

install(TARGETS qel qel_zmq EXPORT qelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/inc/qel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/inc/qel/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel)
# Through its real path: a prefix reached by a symlink would be copied whole, the
# exclusions below ignored.
file(REAL_PATH "${QEL_ZMQ_PREFIX}" QEL_ZMQ_REAL_PREFIX)
install(DIRECTORY ${QEL_ZMQ_REAL_PREFIX}/ DESTINATION ${QEL_ZMQ_INSTALL_DIR}
  USE_SOURCE_PERMISSIONS PATTERN pkgconfig EXCLUDE PATTERN share EXCLUDE)
install(EXPORT qelTargets NAMESPACE qel:: DESTINATION ${QEL_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qelConfig.cmake INSTALL_DESTINATION ${QEL_CMAKE_DIR}
  PATH_VARS QEL_ZMQ_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qelConfig.cmake ${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
  DESTINATION ${QEL_CMAKE_DIR})

# Relative to the .pc file, so the package works wherever --prefix puts it.
file(RELATIVE_PATH QEL_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qel.pc.in ${PROJECT_BINARY_DIR}/qel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
