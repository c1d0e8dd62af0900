# Fails unless the shared library defines exactly the dynamic symbols that the export list
# names (the module's exports and the global memory functions).
# Usage: cmake -DLIBRARY=path -DNM=nm -DEXPORT_LIST=module/exports.txt -P check_exports.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/exports.cmake)
kvtpng32_read_exports(${EXPORT_LIST})
set(expected ${KVTPNG32_MODULE_EXPORTS} ${KVTPNG32_MEMORY_EXPORTS})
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
