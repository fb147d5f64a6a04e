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
if(ZIB_SANITIZE)
  target_compile_options(zib_options INTERFACE -fsanitize=${ZIB_SANITIZE} -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(zib_options INTERFACE -fsanitize=${ZIB_SANITIZE})
endif()

function(zib_add_subdirectories dir)
  file(GLOB _children LIST_DIRECTORIES true ${dir}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()

# zib_add_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PCH ...])
# One static library per module; DEPS are linked PUBLIC, PRIVATE_DEPS privately.
# PCH lists heavy headers (Boost) to precompile for this module only.
function(zib_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_link_libraries(${name} PUBLIC zib_options ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  if(M_PCH)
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
  target_link_libraries(${name} PRIVATE zib_options ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZIB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZIB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZIB_SOURCE_DIR=${CMAKE_SOURCE_DIR};${T_ENV}")
endfunction()

# zib_add_fuzz(<target> [DEPS ...])
# tests/fuzz/<target>.cpp defines LLVMFuzzerTestOneInput. It is always built with a replay
# driver that ctest runs over tests/fuzz/corpus/<target>/; with ZIB_LIBFUZZER a real
# libFuzzer binary fuzz_<target> is built too.
function(zib_add_fuzz target)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  if(NOT ZIB_BUILD_TESTS)
    return()
  endif()
  set(_src ${CMAKE_SOURCE_DIR}/tests/fuzz/${target}.cpp)
  set(_corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${target})
  add_executable(fuzz_${target}_replay ${_src} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_link_libraries(fuzz_${target}_replay PRIVATE zib_options ${F_DEPS} Threads::Threads)
  add_test(NAME fuzz_replay.${target} COMMAND fuzz_${target}_replay ${_corpus})
  set_tests_properties(fuzz_replay.${target} PROPERTIES TIMEOUT 300)
  if(ZIB_LIBFUZZER)
    add_executable(fuzz_${target} ${_src})
    target_link_libraries(fuzz_${target} PRIVATE zib_options ${F_DEPS} Threads::Threads)
    target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# zib_add_bench(<name> SOURCES ... [DEPS ...])
function(zib_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE zib_options ${B_DEPS} benchmark::benchmark_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZIB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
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
