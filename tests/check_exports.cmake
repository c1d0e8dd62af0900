# Fails unless the shared library defines exactly the expected dynamic symbols.
# Usage: cmake -DLIBRARY=path -DNM=nm -P check_exports.cmake
set(expected DllEntryPoint GlobalAlloc GlobalFlags GlobalFree GlobalLock GlobalSize GlobalUnlock
    PNGGetFileExtension PNGGetFileInformation PNGGetLastError PNGGetLibraryVersion
    PNGReadGraphicFile PNGWriteGraphicFile)
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ([A-Za-z])")
    # Version nodes (type A) are not symbols of ours.
    if(NOT CMAKE_MATCH_2 STREQUAL "A")
      list(APPEND found ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n expected: ${expected}\n found:    ${found}")
endif()
message(STATUS "exports: ${found}")
