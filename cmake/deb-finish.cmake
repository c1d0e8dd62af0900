# Run by cpack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS).
#
# cpack gives a package with a shared library in /usr/lib maintainer scripts that call
# ldconfig.  Debian packages leave that to the ldconfig trigger, which the runtime
# package declares (cmake/debian/triggers), so the scripts are taken out again here and
# the package is rebuilt with dpkg-deb from the same files.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^libkvtpng32-[0-9]+_.*\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
