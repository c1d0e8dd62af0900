# Installation: the shared library, its two public headers, the tool and its man page
# under the GNU directories, a CMake package (find_package(kvtpng32) gives the imported
# target kvtpng32::kvtpng32) and a pkg-config file.  Three components, one Debian package
# each (cmake/package.cmake): runtime (the library), development (the link, headers,
# CMake package and pkg-config file) and tool (kvtpng and its man page).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(kvtpng32 INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/module>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS kvtpng32 EXPORT kvtpng32Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES module/kvtpng32.h platform/kvtpng32_platform.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS kvtpng RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

# The man page and each package's changelog go out compressed, as Debian's policy asks;
# gzip -n keeps the name and time out of the file, so that a rebuild gives the same bytes.
function(kvtpng32_gzip source output)
  add_custom_command(OUTPUT ${output} COMMAND gzip -9nc ${source} > ${output}
                     DEPENDS ${source} COMMENT "Compressing ${source}")
endfunction()
kvtpng32_gzip(${PROJECT_SOURCE_DIR}/tools/kvtpng.1 ${PROJECT_BINARY_DIR}/kvtpng.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/kvtpng.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT tool)

# Each package's copyright file (the licence, machine-readable) and changelog, in its own
# folder under share/doc as Debian's policy asks.
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
kvtpng32_gzip(${PROJECT_BINARY_DIR}/changelog.Debian ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_target(kvtpng32_compressed_docs ALL
  DEPENDS ${PROJECT_BINARY_DIR}/kvtpng.1.gz ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
foreach(component_package IN ITEMS "runtime;libkvtpng32-${PROJECT_VERSION_MAJOR}"
        "development;libkvtpng32-dev" "tool;kvtpng")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(kvtpng32_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kvtpng32)
install(EXPORT kvtpng32Targets NAMESPACE kvtpng32:: DESTINATION ${kvtpng32_cmake_dir}
  COMPONENT development)
configure_package_config_file(cmake/kvtpng32Config.cmake.in
  ${PROJECT_BINARY_DIR}/kvtpng32Config.cmake INSTALL_DESTINATION ${kvtpng32_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvtpng32ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvtpng32Config.cmake
  ${PROJECT_BINARY_DIR}/kvtpng32ConfigVersion.cmake
  DESTINATION ${kvtpng32_cmake_dir} COMPONENT development)

# The .pc file finds its prefix from its own location, so that an install with
# `cmake --install --prefix` elsewhere stays correct without reconfiguring.  A package
# is installed where it was configured for and names its folders outright, as pkg-config
# users expect of a system's files (no -I or -L for the system's own folders).
option(KVTPNG32_RELOCATABLE_PKG_CONFIG "Let kvtpng32.pc find its prefix from its own location" ON)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}" OR
   NOT KVTPNG32_RELOCATABLE_PKG_CONFIG)
  set(kvtpng32_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(kvtpng32_pc_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(kvtpng32_pc_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH kvtpng32_pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" kvtpng32_pc_up "${kvtpng32_pc_up}")
  set(kvtpng32_pc_prefix "\${pcfiledir}/${kvtpng32_pc_up}")
  set(kvtpng32_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(kvtpng32_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/kvtpng32.pc.in ${PROJECT_BINARY_DIR}/kvtpng32.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvtpng32.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
