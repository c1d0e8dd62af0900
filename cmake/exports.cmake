# The library's exports, as module/exports.txt lists them.  Included by the build, which
# writes the files made from the list, and by the export test (tests/check_exports.cmake).

# Reads the list into three variables of the caller:
#   KVTPNG32_MODULE_EXPORTS    the names both builds export
#   KVTPNG32_STDCALL_EXPORTS   the same as __stdcall names, NAME@BYTES
#   KVTPNG32_MEMORY_EXPORTS    the global memory functions that only the shared library exports
# A line that is neither a comment nor an export stops the configuration.
function(kvtpng32_read_exports list_file)
  file(STRINGS "${list_file}" lines)
  set(module)
  set(stdcall)
  set(memory)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(#|[ \t]*$)")
      continue()
    endif()
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)[ \t]+module[ \t]*$")
      list(APPEND module ${CMAKE_MATCH_1})
      list(APPEND stdcall ${CMAKE_MATCH_1}@${CMAKE_MATCH_2})
    elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+-[ \t]+memory[ \t]*$")
      list(APPEND memory ${CMAKE_MATCH_1})
    else()
      message(FATAL_ERROR "${list_file}: not an export: '${line}'")
    endif()
  endforeach()
  set(KVTPNG32_MODULE_EXPORTS ${module} PARENT_SCOPE)
  set(KVTPNG32_STDCALL_EXPORTS ${stdcall} PARENT_SCOPE)
  set(KVTPNG32_MEMORY_EXPORTS ${memory} PARENT_SCOPE)
endfunction()

# Writes `content` to `path` unless the file holds it already, so that an unchanged list
# relinks nothing.
function(kvtpng32_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# Writes into `folder` what the build takes from the list:
#   exports.map          the Linux version script
#   kvtpng32.def         the Windows .def file (also shipped in the zip)
#   kvtpng32_exports.h   the list for the tests' C++: KVTPNG32_MODULE_EXPORTS(X) and
#                        KVTPNG32_MEMORY_EXPORTS(X) apply X to each name
function(kvtpng32_write_export_files list_file folder)
  kvtpng32_read_exports("${list_file}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")

  set(map "/* The library's dynamic symbols: the module's exports and the global memory a host\n")
  string(APPEND map "   releases its blocks with.  Everything else stays local. */\n{\n  global:\n")
  foreach(name IN LISTS KVTPNG32_MODULE_EXPORTS KVTPNG32_MEMORY_EXPORTS)
    string(APPEND map "    ${name};\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  kvtpng32_write_if_changed("${folder}/exports.map" "${map}")

  string(CONCAT def
    "; The exports of kvtpng32.dll.  The functions are __stdcall, which the compiler names with\n"
    "; an @ and their argument bytes; the DLL is linked with --kill-at, so that each is exported\n"
    "; under its plain name while the import library keeps the decorated one that a __stdcall\n"
    "; caller links against.  Nothing else is exported: global memory is the system's own.\n"
    "LIBRARY kvtpng32.dll\nEXPORTS\n")
  foreach(name IN LISTS KVTPNG32_STDCALL_EXPORTS)
    string(APPEND def "  ${name}\n")
  endforeach()
  kvtpng32_write_if_changed("${folder}/kvtpng32.def" "${def}")

  set(header "/* The library's exports, made by the build from module/exports.txt. */\n")
  foreach(kind MODULE MEMORY)
    string(APPEND header "#define KVTPNG32_${kind}_EXPORTS(X)")
    foreach(name IN LISTS KVTPNG32_${kind}_EXPORTS)
      string(APPEND header " X(${name})")
    endforeach()
    string(APPEND header "\n")
  endforeach()
  kvtpng32_write_if_changed("${folder}/kvtpng32_exports.h" "${header}")
endfunction()
