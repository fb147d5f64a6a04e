# Helpers that every module, test suite, fuzz target and benchmark uses.

# Common compile settings for all project targets.
add_library(zib_options INTERFACE)
target_include_directories(zib_options INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_compile_options(zib_options INTERFACE -Wall -Wextra -Wformat=2 $<$<BOOL:${ZIB_WERROR}>:-Werror>)
target_compile_definitions(zib_options INTERFACE BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ALLOW_DEPRECATED_HEADERS
  ZIB_VERSION="${PROJECT_VERSION}")
# GCC 12 reports false -Wrestrict and -Wstringop-* positives inside std::string and
# std::vector once optimising (GCC bugs 105329, 106199), and -Wmaybe-uninitialized ones inside
# Boost.Optional and std::function under ASan; they differ between -O levels.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zib_options INTERFACE -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread
    -Wno-maybe-uninitialized -Wno-array-bounds)
endif()
# In libFuzzer builds every project library carries coverage instrumentation, so the fuzzers
# see the code under test and not only their own entry points.
if(ZIB_LIBFUZZER)
  target_compile_options(zib_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(ZIB_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Boost.Asio's atomic_thread_fence is unsupported under TSan; GCC warns about every use.
  target_compile_options(zib_options INTERFACE -Wno-tsan)
endif()
# lld links the many test programs several times faster than the default linker.
option(ZIB_USE_LLD "Link with lld where the compiler accepts it" ON)
if(ZIB_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" ZIB_HAVE_LLD)
  if(ZIB_HAVE_LLD)
    target_link_options(zib_options INTERFACE -fuse-ld=lld)
  endif()
endif()
if(ZIB_SANITIZE)
  target_compile_options(zib_options INTERFACE -fsanitize=${ZIB_SANITIZE} -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(zib_options INTERFACE -fsanitize=${ZIB_SANITIZE})
endif()

# Test, fuzz-replay and benchmark programs of a sanitised build compile their own sources without
# optimisation: in the CI build they are most of the compile time, and their speed does not
# matter, since the module libraries they exercise keep the build type's optimisation.
option(ZIB_TEST_CODE_O0 "Compile test, replay and benchmark sources at -O0" OFF)
function(zib_test_code_options target)
  if(ZIB_TEST_CODE_O0)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# Modules, test, replay and benchmark programs share precompiled headers of the library headers
# that nearly all of their sources read: Boost's property tree, file system, date-time and Asio
# core, nlohmann::json, the standard library and (test programs) GoogleTest. With clang, parsing
# them was a fifth to a third of each source's compile. Each header is built once per build tree,
# by an object library of its own with its users' compile settings (one for the modules, one for
# the test programs, one for replay and benchmark programs), and reused by all of them. On by
# default with clang only: GCC reads its far larger header whole into every compile, which made a
# small source compile two to three times slower.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_zib_shared_pch_default ON)
else()
  set(_zib_shared_pch_default OFF)
endif()
option(ZIB_SHARED_PCH "Modules, test, replay and benchmark programs reuse shared precompiled headers"
  ${_zib_shared_pch_default})
set(ZIB_SHARED_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <sstream> <string> <thread> <vector>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/date_time/posix_time/posix_time.hpp>
  <boost/filesystem.hpp> <boost/lexical_cast.hpp> <boost/property_tree/ptree.hpp>
  <boost/property_tree/xml_parser.hpp> <nlohmann/json.hpp>)

# zib_shared_pch(<target> MODULE|TEST|CODE): <target> reuses the shared header of its kind: MODULE
# with the build type's settings, TEST and CODE with those of test code, TEST with GoogleTest.
function(zib_shared_pch target kind)
  if(NOT ZIB_SHARED_PCH)
    return()
  endif()
  string(TOLOWER ${kind} _kind)
  set(_owner zib_${_kind}_pch)
  if(NOT TARGET ${_owner})
    set(_source ${CMAKE_BINARY_DIR}/${_owner}.cpp)
    file(CONFIGURE OUTPUT ${_source} CONTENT "// Generated: the owner of a shared precompiled header.\n")
    add_library(${_owner} OBJECT ${_source})
    target_link_libraries(${_owner} PRIVATE zib_options Boost::headers Boost::filesystem Boost::date_time
      nlohmann_json::nlohmann_json Threads::Threads)
    set(_headers ${ZIB_SHARED_PCH_HEADERS})
    if(kind STREQUAL "TEST")
      target_link_libraries(${_owner} PRIVATE GTest::gtest)
      list(APPEND _headers <gtest/gtest.h>)
    endif()
    if(NOT kind STREQUAL "MODULE")
      zib_test_code_options(${_owner})
    endif()
    target_precompile_headers(${_owner} PRIVATE ${_headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${_owner})
endfunction()

# Test, replay and simulator programs link position-dependent: a sanitised test program carries
# millions of relative relocations (every instrumented global and vtable), and applying them
# costs about half of each start, which ctest pays once per test case. Tests are never installed,
# so they lose nothing by it; the product program keeps the toolchain's default.
function(zib_test_program_options target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# Tests call "python3" for reference checks and servers. A version manager's shim on PATH costs
# seconds per call, so the tests find the interpreter itself first: a link to it in the build
# tree, put ahead on their PATH.
set(ZIB_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/test-bin)
find_program(ZIB_PYTHON3 python3)
if(ZIB_PYTHON3)
  execute_process(COMMAND ${ZIB_PYTHON3} -c "import sys; print(sys.executable)"
    OUTPUT_VARIABLE _zib_python_real OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _zib_python_rc)
  if(_zib_python_rc EQUAL 0 AND EXISTS "${_zib_python_real}")
    file(MAKE_DIRECTORY ${ZIB_TEST_BIN_DIR})
    file(CREATE_LINK ${_zib_python_real} ${ZIB_TEST_BIN_DIR}/python3 SYMBOLIC)
  endif()
endif()

# Modules declared with UNITY compile as unity sources when this is on: their sources share the
# Boost and JSON templates they instantiate, so a batch compiles in about a third of the time
# its files take one by one. A module opts in once its sources have no clashing file-local
# names; a source that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION.
option(ZIB_UNITY_BUILD "Compile the modules that opt in as unity sources" OFF)
set(ZIB_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

function(zib_add_subdirectories dir)
  file(GLOB _children LIST_DIRECTORIES true ${dir}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()

# zib_add_module(<name> [UNITY] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PCH ...])
# One static library per module; DEPS are linked PUBLIC, PRIVATE_DEPS privately.
# PCH lists heavy headers (Boost) to precompile for this module only, without ZIB_SHARED_PCH.
function(zib_add_module name)
  cmake_parse_arguments(M "UNITY" "" "SOURCES;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_link_libraries(${name} PUBLIC zib_options ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  if(ZIB_UNITY_BUILD AND M_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZIB_UNITY_BATCH})
  endif()
  if(ZIB_SHARED_PCH)
    zib_shared_pch(${name} MODULE)
  elseif(M_PCH)
    target_precompile_headers(${name} PRIVATE ${M_PCH})
  endif()
endfunction()

# zib_add_test(<name> SOURCES ... [DEPS ...] [ENV ...])
# A GoogleTest executable; every test case runs in its own process.
function(zib_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT ZIB_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(ZIB_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZIB_UNITY_BATCH})
    # A fixture in an anonymous namespace is fine in a test file; in a batch GCC sees that file as
    # a header and warns about the test classes deriving from it.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(${name} PRIVATE zib_options ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  zib_test_program_options(${name})
  target_compile_definitions(${name} PRIVATE ZIB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZIB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  zib_test_code_options(${name})
  zib_shared_pch(${name} TEST)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZIB_SOURCE_DIR=${CMAKE_SOURCE_DIR};${T_ENV}"
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${ZIB_TEST_BIN_DIR}")
endfunction()

# zib_add_fuzz(<target> [DEPS ...])
# tests/fuzz/<target>.cpp defines LLVMFuzzerTestOneInput. Every target is also compiled, as the
# object library fuzz_<target>_replay, into one replay program, zib_fuzz_replay, which ctest runs
# over tests/fuzz/corpus/<target>/ (test fuzz_replay.<target>); one program links once, where a
# program per target linked every module a hundred times over. With ZIB_LIBFUZZER a real
# libFuzzer binary fuzz_<target> is built too.
function(zib_add_fuzz target)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  if(NOT ZIB_BUILD_TESTS)
    return()
  endif()
  set(_src ${CMAKE_SOURCE_DIR}/tests/fuzz/${target}.cpp)
  set(_corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${target})
  # In the shared program each target's entry points carry the target's name. Under
  # ZIB_UNITY_BUILD the sources are compiled in batches by zib_add_fuzz_replay_program instead.
  if(ZIB_UNITY_BUILD)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_src})
  else()
    add_library(fuzz_${target}_replay OBJECT ${_src})
    target_link_libraries(fuzz_${target}_replay PRIVATE zib_options ${F_DEPS})
    target_compile_definitions(fuzz_${target}_replay PRIVATE LLVMFuzzerTestOneInput=zibFuzzOne_${target}
      LLVMFuzzerInitialize=zibFuzzInit_${target})
    zib_test_code_options(fuzz_${target}_replay)
    zib_shared_pch(fuzz_${target}_replay CODE)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZIB_FUZZ_REPLAY_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY ZIB_FUZZ_REPLAY_DEPS ${F_DEPS})
  get_property(_deferred GLOBAL PROPERTY ZIB_FUZZ_REPLAY_DEFERRED)
  if(NOT _deferred)
    set_property(GLOBAL PROPERTY ZIB_FUZZ_REPLAY_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zib_add_fuzz_replay_program)
  endif()
  add_test(NAME fuzz_replay.${target} COMMAND zib_fuzz_replay ${target} ${_corpus})
  set_tests_properties(fuzz_replay.${target} PROPERTIES TIMEOUT 300)
  if(ZIB_LIBFUZZER)
    add_executable(fuzz_${target} ${_src})
    target_link_libraries(fuzz_${target} PRIVATE zib_options ${F_DEPS} Threads::Threads)
    target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# The replay sources in unity batches. Each source goes into a namespace of its own, so that the
# file-local helpers of different targets never meet; every header the batch's sources include is
# included first, at file scope, so that the includes inside the namespaces find their headers
# already read. A fuzz source therefore includes only guarded headers, unconditionally.
function(zib_add_fuzz_replay_batches targets deps)
  set(_dir ${CMAKE_BINARY_DIR}/fuzz_replay)
  set(_files "")
  set(_batch 0)
  set(_count 0)
  set(_includes "")
  set(_units "")
  list(LENGTH targets _total)
  set(_index 0)
  foreach(_t IN LISTS targets)
    set(_src ${CMAKE_SOURCE_DIR}/tests/fuzz/${_t}.cpp)
    file(STRINGS ${_src} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _lines)
      string(STRIP "${_line}" _line)
      # A helper header read at file scope must not define a fuzz entry point: it would escape
      # the target's renaming.
      if(_line MATCHES "^#[ \t]*include[ \t]*\"(tests/[^\"]+)\"")
        file(STRINGS ${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1} _entry REGEX "int[ \t]+LLVMFuzzer")
        if(_entry)
          message(FATAL_ERROR "${CMAKE_MATCH_1} names a fuzz entry point; define it in the target's source")
        endif()
      endif()
      list(FIND _includes "${_line}" _seen)
      if(_seen EQUAL -1)
        list(APPEND _includes "${_line}")
      endif()
    endforeach()
    string(APPEND _units "#define LLVMFuzzerTestOneInput zibFuzzOne_${_t}\n"
      "#define LLVMFuzzerInitialize zibFuzzInit_${_t}\n"
      "namespace zib_fuzz_${_t}\n{\n#include \"${_src}\"\n}\n"
      "#undef LLVMFuzzerTestOneInput\n#undef LLVMFuzzerInitialize\n")
    math(EXPR _count "${_count} + 1")
    math(EXPR _index "${_index} + 1")
    if(_count EQUAL ZIB_UNITY_BATCH OR _index EQUAL _total)
      list(JOIN _includes "\n" _head)
      set(_file ${_dir}/batch_${_batch}.cpp)
      file(CONFIGURE OUTPUT ${_file} CONTENT
"// Generated by zib_add_fuzz_replay_batches.
@_head@
@_units@" @ONLY)
      list(APPEND _files ${_file})
      math(EXPR _batch "${_batch} + 1")
      set(_count 0)
      set(_includes "")
      set(_units "")
    endif()
  endforeach()
  add_library(zib_fuzz_replay_batches OBJECT ${_files})
  target_link_libraries(zib_fuzz_replay_batches PRIVATE zib_options ${deps})
  target_compile_definitions(zib_fuzz_replay_batches PRIVATE ZIB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  zib_test_code_options(zib_fuzz_replay_batches)
  zib_shared_pch(zib_fuzz_replay_batches CODE)
endfunction()

# Runs once, after every directory declared its fuzz targets: the replay program with a table
# of the targets' entry points.
function(zib_add_fuzz_replay_program)
  get_property(_targets GLOBAL PROPERTY ZIB_FUZZ_REPLAY_TARGETS)
  get_property(_deps GLOBAL PROPERTY ZIB_FUZZ_REPLAY_DEPS)
  list(REMOVE_DUPLICATES _deps)
  set(_decls "")
  set(_rows "")
  set(_objects "")
  foreach(_t IN LISTS _targets)
    string(APPEND _decls "extern \"C\" int zibFuzzOne_${_t}(const uint8_t*, size_t);\n"
      "extern \"C\" __attribute__((weak)) int zibFuzzInit_${_t}(int*, char***);\n")
    string(APPEND _rows "    {\"${_t}\", zibFuzzOne_${_t}, zibFuzzInit_${_t}},\n")
    if(NOT ZIB_UNITY_BUILD)
      list(APPEND _objects $<TARGET_OBJECTS:fuzz_${_t}_replay>)
    endif()
  endforeach()
  if(ZIB_UNITY_BUILD)
    zib_add_fuzz_replay_batches("${_targets}" "${_deps}")
    set(_objects $<TARGET_OBJECTS:zib_fuzz_replay_batches>)
  endif()
  set(_table ${CMAKE_BINARY_DIR}/fuzz_replay_targets.cpp)
  file(CONFIGURE OUTPUT ${_table} CONTENT
"// Generated by zib_add_fuzz_replay_program: every fuzz target's entry points.
#include \"tests/fuzz/replay_targets.h\"
@_decls@
const FuzzReplayTarget kFuzzReplayTargets[] = {
@_rows@};
const size_t kFuzzReplayTargetCount = sizeof(kFuzzReplayTargets) / sizeof(kFuzzReplayTargets[0]);
" @ONLY)
  add_executable(zib_fuzz_replay ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp ${_table} ${_objects})
  target_link_libraries(zib_fuzz_replay PRIVATE zib_options ${_deps} Threads::Threads)
  zib_test_code_options(zib_fuzz_replay)
  zib_test_program_options(zib_fuzz_replay)
endfunction()

# zib_add_bench(<name> SOURCES ... [DEPS ...] [SMOKE_FILTER <regex>] [SMOKE_NEEDS <program>...])
# A Google Benchmark program. With the test suites on, ctest also runs it once, as the test
# bench_smoke.<name> (cmake/ZibBenchSmoke.cmake): the cases that SMOKE_FILTER selects (a
# --benchmark_filter regex, normally the smallest size of each case; all cases without it), one
# iteration each where a case leaves its count open; a case with one large fixed input takes a
# small one there (bench/BenchSmoke.h). The test fails when the program crashes or a case reports
# an error, and is skipped when a program in SMOKE_NEEDS (a peer it runs, such as mcopy or
# python3) is not installed. The smoke run checks that every case works, not how fast.
function(zib_add_bench name)
  cmake_parse_arguments(B "" "SMOKE_FILTER" "SOURCES;DEPS;SMOKE_NEEDS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE zib_options ${B_DEPS} benchmark::benchmark_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZIB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  zib_test_code_options(${name})
  zib_shared_pch(${name} CODE)
  zib_bench_smoke(${name} FILTER "${B_SMOKE_FILTER}" NEEDS ${B_SMOKE_NEEDS})
  if(NOT ZIB_BUILD_TESTS)
    return()
  endif()
  # The filter and the peers are read when the test runs, so that zib_bench_smoke can set them
  # after a directory's loop has added its benchmarks.
  set(_timeout 120)
  add_test(NAME bench_smoke.${name}
    COMMAND ${CMAKE_COMMAND} -DBENCH=$<TARGET_FILE:${name}> -DWORK=${CMAKE_CURRENT_BINARY_DIR}/bench_smoke/${name}
      -DTIMEOUT=${_timeout} "-DFILTER=$<TARGET_PROPERTY:${name},ZIB_BENCH_SMOKE_FILTER>"
      "-DNEEDS=$<JOIN:$<TARGET_PROPERTY:${name},ZIB_BENCH_SMOKE_NEEDS>,:>"
      -P ${CMAKE_SOURCE_DIR}/cmake/ZibBenchSmoke.cmake)
  math(EXPR _ctest_timeout "${_timeout} + 30")
  # A smoke run takes seconds, most test cases less: started early, none is left running alone
  # at the end of a run that has no timings of an earlier one.
  set_tests_properties(bench_smoke.${name} PROPERTIES LABELS bench_smoke TIMEOUT ${_ctest_timeout} COST 20
    SKIP_REGULAR_EXPRESSION "bench smoke skipped: "
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${ZIB_TEST_BIN_DIR}")
endfunction()

# zib_bench_smoke(<name> [FILTER <regex>] [NEEDS <program>...])
# Sets the smoke run's filter and peers of a benchmark that a directory's loop added with
# zib_add_bench (the same as its SMOKE_FILTER and SMOKE_NEEDS).
function(zib_bench_smoke name)
  cmake_parse_arguments(S "" "FILTER" "NEEDS" ${ARGN})
  if(NOT S_FILTER STREQUAL "")
    set_target_properties(${name} PROPERTIES ZIB_BENCH_SMOKE_FILTER "${S_FILTER}")
  endif()
  if(S_NEEDS)
    set_property(TARGET ${name} APPEND PROPERTY ZIB_BENCH_SMOKE_NEEDS ${S_NEEDS})
  endif()
endfunction()

# zib_link_closure(<target> <out-var>)
# Every target <target> links, directly or through other project targets (their
# INTERFACE_LINK_LIBRARIES), by name; generator expressions and plain library files are skipped.
function(zib_link_closure target out)
  set(_seen "")
  set(_todo ${target})
  while(_todo)
    list(POP_FRONT _todo _t)
    if(NOT TARGET ${_t} OR _t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    get_target_property(_libs ${_t} INTERFACE_LINK_LIBRARIES)
    if(_libs)
      foreach(_l IN LISTS _libs)
        if(NOT _l MATCHES "^\\$<")
          list(APPEND _todo ${_l})
        endif()
      endforeach()
    endif()
  endwhile()
  list(REMOVE_ITEM _seen ${target})
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()
