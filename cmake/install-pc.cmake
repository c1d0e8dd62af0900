# Run by `cmake --install` (cmake/install.cmake): writes kvtpng32.pc for the prefix of this
# install, under DESTDIR when one is set, and adds it to the install manifest.
#   kvtpng32_pc_template      cmake/kvtpng32.pc.in
#   kvtpng32_pc_version, kvtpng32_pc_description
#   kvtpng32_pc_libdir, kvtpng32_pc_includedir   the configured folders, relative to the
#                             prefix or absolute
foreach(kind libdir includedir)
  if(IS_ABSOLUTE "${kvtpng32_pc_${kind}}")
    set(${kind} "${kvtpng32_pc_${kind}}")
  else()
    set(${kind} "\${prefix}/${kvtpng32_pc_${kind}}")
  endif()
endforeach()
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
string(REPLACE "\${prefix}" "${prefix}" full_libdir "${libdir}")
set(pc "${full_libdir}/pkgconfig/kvtpng32.pc")
message(STATUS "Installing: $ENV{DESTDIR}${pc}")
configure_file("${kvtpng32_pc_template}" "$ENV{DESTDIR}${pc}" @ONLY)
# The manifest names the installed files without DESTDIR, as `cmake --install` does.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc}")
