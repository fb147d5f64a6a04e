# Runs one benchmark program once, for the ctest test bench_smoke.<name> (see zib_add_bench):
#
#   cmake -DBENCH=<program> -DWORK=<folder> -DTIMEOUT=<seconds> [-DFILTER=<regex>]
#         [-DNEEDS=<program>:<program>...] -P ZibBenchSmoke.cmake
#
# Every case that FILTER selects (all when it is empty) runs for one iteration, unless the case
# fixes its own count or time; ZIB_BENCH_SMOKE is set, so that a case with one large fixed input
# takes a small one (bench/BenchSmoke.h). The run fails when the program does not exit with 0 (a crash, a
# sanitizer report, a time-out), when no case ran (a filter that no longer matches) and when a
# case reported an error: Google Benchmark prints "ERROR OCCURRED" for a case that called
# SkipWithError and still exits with 0, so the cases are read back from the JSON result.
# A program named in NEEDS that is not installed skips the run ("bench smoke skipped").
# Temporary files of the program go to <folder>/tmp (TMPDIR), which is removed afterwards.
cmake_minimum_required(VERSION 3.25)

foreach(_var BENCH WORK TIMEOUT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "ZibBenchSmoke.cmake needs -D${_var}=...")
  endif()
endforeach()

string(REPLACE ":" ";" _needs "${NEEDS}")
foreach(_program IN LISTS _needs)
  find_program(_found NAMES ${_program} PATHS /usr/sbin /sbin NO_CACHE)
  if(NOT _found)
    message("bench smoke skipped: ${_program} is not installed")
    return()
  endif()
  unset(_found)
endforeach()

set(_tmp ${WORK}/tmp)
set(_result ${WORK}/result.json)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${_tmp})
set(ENV{TMPDIR} ${_tmp})
# Read by bench/BenchSmoke.h: cases with one large fixed input take a small one.
set(ENV{ZIB_BENCH_SMOKE} 1)

set(_args --benchmark_min_time=0 --benchmark_out=${_result} --benchmark_out_format=json)
if(NOT FILTER STREQUAL "")
  list(APPEND _args --benchmark_filter=${FILTER})
endif()
execute_process(COMMAND ${BENCH} ${_args} RESULT_VARIABLE _rc TIMEOUT ${TIMEOUT})
file(REMOVE_RECURSE ${_tmp})
if(NOT _rc STREQUAL "0")
  message(FATAL_ERROR "bench smoke failed: ${BENCH} ended with \"${_rc}\"")
endif()

if(NOT EXISTS ${_result})
  message(FATAL_ERROR "bench smoke failed: ${BENCH} wrote no result")
endif()
file(READ ${_result} _json)
string(JSON _count ERROR_VARIABLE _error LENGTH "${_json}" benchmarks)
if(_error OR _count EQUAL 0)
  message(FATAL_ERROR "bench smoke failed: no case ran (filter \"${FILTER}\")")
endif()
set(_failed "")
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  string(JSON _occurred ERROR_VARIABLE _error GET "${_json}" benchmarks ${_i} error_occurred)
  if(NOT _error AND _occurred)
    string(JSON _name GET "${_json}" benchmarks ${_i} name)
    string(JSON _message ERROR_VARIABLE _error GET "${_json}" benchmarks ${_i} error_message)
    list(APPEND _failed "${_name}: ${_message}")
  endif()
endforeach()
if(_failed)
  list(JOIN _failed "\n  " _failed)
  message(FATAL_ERROR "bench smoke failed: cases reported an error:\n  ${_failed}")
endif()
message("bench smoke passed: ${_count} results")
