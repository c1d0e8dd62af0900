# One fuzz target's smoke run: FUZZER for $ENV{FUZZ_SMOKE_SECONDS} seconds (30 if unset)
# on a fresh copy of SEEDS in WORK/corpus, with DICTIONARY.  libFuzzer's exit status is
# the verdict: it is not 0 after a crash, a failed check (an abort), a sanitizer report,
# a leak, a timeout or running out of memory.  Prints the runs and the coverage reached.
#
#   cmake -DFUZZER=... -DSEEDS=... -DDICTIONARY=... -DWORK=... -P smoke.cmake
set(seconds 30)
if(DEFINED ENV{FUZZ_SMOKE_SECONDS} AND NOT "$ENV{FUZZ_SMOKE_SECONDS}" STREQUAL "")
  set(seconds $ENV{FUZZ_SMOKE_SECONDS})
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${WORK}/corpus)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${seconds} -timeout=20 -rss_limit_mb=4096
          -malloc_limit_mb=4400 -max_len=65536 -dict=${DICTIONARY} -print_final_stats=1
          -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(WRITE ${WORK}/log "${output}")
string(REGEX MATCH "stat::number_of_executed_units: *([0-9]+)" ignored "${output}")
set(runs "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "cov: [0-9]+" coverage "${output}")
list(POP_BACK coverage last_coverage)
message(STATUS "${seconds} s: ${runs} runs, ${last_coverage}; log ${WORK}/log")
if(NOT status EQUAL 0)
  string(REGEX MATCH "(==kvtpng32 fuzz check failed==|ERROR: |runtime error:).*" report "${output}")
  string(SUBSTRING "${report}" 0 4000 report)
  message(FATAL_ERROR "the fuzzer stopped with status ${status}:\n${report}")
endif()
