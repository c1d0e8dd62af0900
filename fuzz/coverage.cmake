# The coverage report of the fuzz replays: merges the profiles in PROFILES and prints
# llvm-cov's line and branch report of PROGRAMS ("|"-separated) for the module's own code
# under SOURCE (module/, png/, dib/, platform/).
#
#   cmake -DPROFILES=... -DPROGRAMS=... -DSOURCE=... -P coverage.cmake
file(GLOB profiles ${PROFILES}/*.profraw)
if(NOT profiles)
  message(FATAL_ERROR "no profiles in ${PROFILES}: the replays did not run")
endif()
execute_process(COMMAND llvm-profdata-14 merge -sparse ${profiles} -o ${PROFILES}/fuzz.profdata
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "|" ";" programs "${PROGRAMS}")
list(POP_FRONT programs first)
set(objects)
foreach(program IN LISTS programs)
  list(APPEND objects -object ${program})
endforeach()
execute_process(
  COMMAND llvm-cov-14 report ${first} ${objects} -instr-profile=${PROFILES}/fuzz.profdata
          ${SOURCE}/module ${SOURCE}/png ${SOURCE}/dib ${SOURCE}/platform
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${PROFILES})
