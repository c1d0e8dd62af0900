# Read by cpack for each generator it runs.  Each Debian package has a synopsis of its own,
# the first line of its description; cpack would put the project's summary ahead of it.
if(CPACK_GENERATOR STREQUAL "DEB")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
