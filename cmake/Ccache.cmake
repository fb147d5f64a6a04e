# How the compilers and the linker are started.
#
# They run with glibc's malloc asking for transparent huge pages (glibc.malloc.hugetlb=1: glibc
# 2.35 and later; older ones ignore it, and so does a kernel whose transparent_hugepage is
# "never"). A compiler's heap grows to hundreds of megabytes a page at a time, and on a virtual
# machine every page fault is costly: a clang compile of a test batch took a fifth to a third
# less time with it (a fifth to a tenth of the page faults), at the same peak memory. A
# GLIBC_TUNABLES of the configure step's environment is kept ahead of it.
option(ZIB_COMPILER_HUGE_PAGES "Run the compilers and the linker with glibc.malloc.hugetlb=1" ON)
set(_zib_launcher_env "")
if(ZIB_COMPILER_HUGE_PAGES)
  set(_zib_tunables "glibc.malloc.hugetlb=1")
  if(NOT "$ENV{GLIBC_TUNABLES}" STREQUAL "")
    set(_zib_tunables "$ENV{GLIBC_TUNABLES}:${_zib_tunables}")
  endif()
  set(_zib_launcher_env GLIBC_TUNABLES=${_zib_tunables})
endif()

# ccache with a base directory, so a fresh clone in another folder hits the same cache.
find_program(ZIB_CCACHE ccache)
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(ZIB_CCACHE)
    set(_launcher ${CMAKE_COMMAND} -E env ${_zib_launcher_env} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${ZIB_CCACHE})
  elseif(_zib_launcher_env)
    set(_launcher ${CMAKE_COMMAND} -E env ${_zib_launcher_env})
  endif()
  if(_launcher)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
    set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  endif()
endif()
if(_zib_launcher_env AND NOT CMAKE_CXX_LINKER_LAUNCHER)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env ${_zib_launcher_env})
  set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env ${_zib_launcher_env})
endif()
