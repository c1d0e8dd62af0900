# The Windows zip, made with `cpack --preset windows`: the DLL, its import library, the
# headers, the .def file, a README for host developers and the licences of the libpng and
# zlib linked into it.  (The Debian packages are made from debian/.)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kvtpng32)
set(CPACK_PACKAGE_VENDOR kvtpng32)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
# The licences: ours, and those of the libpng and zlib sources that the DLL's libraries
# were built from (scripts/build-windows-deps).
install(FILES LICENSE DESTINATION licenses RENAME kvtpng32.txt)
foreach(library libpng zlib)
  install(FILES ${KVTPNG32_WINDOWS_DEPS}/share/licenses/${library}/LICENSE
          DESTINATION licenses RENAME ${library}.txt)
endforeach()
include(CPack)
