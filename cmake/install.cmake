# Installation: the shared library, its two public headers, the tool and its man page
# under the GNU directories, a CMake package (find_package(kvtpng32) gives the imported
# target kvtpng32::kvtpng32), a pkg-config file and the licence.  An `uninstall` target
# removes what the last install from this build folder installed (install_manifest.txt).
# debian/ makes three packages of these files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(kvtpng32 INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/module>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS kvtpng32 EXPORT kvtpng32Targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES module/kvtpng32.h platform/kvtpng32_platform.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS kvtpng RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES tools/kvtpng.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(kvtpng32_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kvtpng32)
install(EXPORT kvtpng32Targets NAMESPACE kvtpng32:: DESTINATION ${kvtpng32_cmake_dir})
configure_package_config_file(cmake/kvtpng32Config.cmake.in
  ${PROJECT_BINARY_DIR}/kvtpng32Config.cmake INSTALL_DESTINATION ${kvtpng32_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvtpng32ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvtpng32Config.cmake
  ${PROJECT_BINARY_DIR}/kvtpng32ConfigVersion.cmake DESTINATION ${kvtpng32_cmake_dir})

# kvtpng32.pc names its folders outright, as pkg-config users expect (-I/usr/local/include,
# not a path relative to the .pc file).  `cmake --install --prefix` may choose another
# prefix than the configured one, so the file is written when it is installed.
install(CODE "
  set(kvtpng32_pc_template \"${PROJECT_SOURCE_DIR}/cmake/kvtpng32.pc.in\")
  set(kvtpng32_pc_version \"${PROJECT_VERSION}\")
  set(kvtpng32_pc_description \"${PROJECT_DESCRIPTION}\")
  set(kvtpng32_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(kvtpng32_pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install-pc.cmake\")")

# A project that builds this one inside its own may have an uninstall target already.
configure_file(cmake/uninstall.cmake.in ${PROJECT_BINARY_DIR}/kvtpng32_uninstall.cmake @ONLY)
if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -P ${PROJECT_BINARY_DIR}/kvtpng32_uninstall.cmake
    COMMENT "Removing the files that install_manifest.txt lists" VERBATIM)
endif()
