# Packages made with cpack (see the deb and windows package presets):
#  - on Linux, Debian packages of the three install components (cmake/install.cmake):
#    libkvtpng32-<soversion> (the library), libkvtpng32-dev and kvtpng (the tool), each
#    depending on the library package of the same version and on what dpkg-shlibdeps
#    finds its binaries need;
#  - for Windows, a zip of the DLL, its import library, the headers, the .def file, a
#    README for host developers and the licences of the libpng and zlib linked into it.
set(CPACK_PACKAGE_NAME kvtpng32)
set(CPACK_PACKAGE_VENDOR kvtpng32)
set(CPACK_PACKAGE_CONTACT "${KVTPNG32_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-options.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kvtpng32-${PROJECT_VERSION}-win32)
  install(FILES $<TARGET_FILE:kvtpng32> $<TARGET_LINKER_FILE:kvtpng32>
          ${KVTPNG32_EXPORTS_FOLDER}/kvtpng32.def DESTINATION .)
  install(FILES module/kvtpng32.h platform/kvtpng32_platform.h DESTINATION include)
  # Windows editors expect CRLF line ends; the file is kept with LF in the tree.
  file(READ docs/README-windows.txt readme)
  string(REPLACE "\n" "\r\n" readme "${readme}")
  file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${readme}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/docs/README-windows.txt)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
  # The sources the DLL's libraries were built from (scripts/build-windows-deps).
  install(FILES LICENSE DESTINATION licenses RENAME kvtpng32.txt)
  foreach(library libpng zlib)
    install(FILES ${KVTPNG32_WINDOWS_DEPS}/share/licenses/${library}/LICENSE
            DESTINATION licenses RENAME ${library}.txt)
  endforeach()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tool)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${KVTPNG32_DEB_RELEASE})
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The tool's own libkvtpng32.so.1 is in the runtime package, not yet on the system.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
  # The ldconfig trigger in place of the maintainer scripts cpack would write.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-finish.cmake)

  # Synopsis, then the text, whose lines cpack indents; an empty line starts a paragraph.
  set(kvtpng32_about
      "kvtpng32 reads PNG files into device-independent bitmaps (DIBs) in global\n"
      "memory blocks and writes such bitmaps as PNG files, for host imaging\n"
      "applications.\n\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkvtpng32-${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
         "PNG format module for imaging hosts - shared library\n" ${kvtpng32_about}
         "This package holds the shared library.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkvtpng32-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
         "PNG format module for imaging hosts - development files\n" ${kvtpng32_about}
         "This package holds the headers, the CMake package and the pkg-config file.")
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kvtpng)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
  string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
         "PNG format module for imaging hosts - command-line tool\n" ${kvtpng32_about}
         "This package holds kvtpng, which describes PNG files and converts them to BMP\n"
         "files and back through the module.")
endif()

include(CPack)
