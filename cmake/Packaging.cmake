# Install rules, the CMake package and the pkg-config files. Every version below is the project
# version of the top-level project() call.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORVEXCALC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/morvexcalc)

set_target_properties(morvexcalc PROPERTIES EXPORT_NAME morvexcalc)
set_target_properties(morvexcalc_core PROPERTIES EXPORT_NAME core)

install(TARGETS morvexcalc morvexcalc_core
  EXPORT morvexcalcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/include/morvexcalc.h ${PROJECT_SOURCE_DIR}/include/morvexcalc.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/morvexcalc
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT morvexcalcTargets
  NAMESPACE morvexcalc::
  DESTINATION ${MORVEXCALC_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/morvexcalcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/morvexcalcConfig.cmake
  INSTALL_DESTINATION ${MORVEXCALC_CMAKE_DIR})
# The shared object's SONAME carries the major version, so a package is compatible with every
# request of the same major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/morvexcalcConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/morvexcalcConfig.cmake
              ${PROJECT_BINARY_DIR}/morvexcalcConfigVersion.cmake
  DESTINATION ${MORVEXCALC_CMAKE_DIR} COMPONENT development)

# The .pc files locate the prefix from their own place, so an installed tree can be moved (and
# `cmake --install --prefix` can pick any prefix after configuring).
set(MORVEXCALC_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "morvexcalc: the pkg-config files need relative install directories")
endif()
file(RELATIVE_PATH MORVEXCALC_PC_TO_PREFIX /${MORVEXCALC_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" MORVEXCALC_PC_TO_PREFIX "${MORVEXCALC_PC_TO_PREFIX}")
foreach(pc morvexcalc morvexcalc-core)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
    DESTINATION ${MORVEXCALC_PKGCONFIG_DIR} COMPONENT development)
endforeach()

# The licence and the notices of what the builds take from elsewhere, beside every part
# installed (the runtime component: a runtime-only install carries them too).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
