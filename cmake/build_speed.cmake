# What makes a build quicker, leaving every test and check as it was. Cache variables:
#   CORVANELLE_LINKER      auto (lld where the compiler can use it, else the compiler's default), lld or default.
#                          The test programs and the desktop library link four to five times faster with lld than
#                          with GNU ld. (mold 1.10, Debian 12's, keeps libraries that --as-needed should drop: the
#                          worker executable would load libcurl and the rest.)
#   CORVANELLE_DEBUG_INFO  full (-g) or lines (-g1: the line tables that sanitizer reports, failing tests' stack
#                          traces and profilers need; a third of the object size and a quicker compile). The asan
#                          preset uses lines; scripts/test asks for lines under CI.
#   CORVANELLE_PCH         ON: the heavy third-party headers (Boost.Asio, nlohmann::json, fmt, spdlog; GoogleTest
#                          for the tests) are precompiled once per build and every target that uses Asio reuses
#                          them (see corvanelle_finish_build below).
#   CORVANELLE_TEST_LABELS the CTest labels whose test programs the default target builds (empty: all). The asan
#                          preset runs the unit tests only, so it builds only them and what they link.
#   CORVANELLE_TEST_OPTIMIZE an optimization option (-O0, -O1, ...) for the code that is not shipped: the test
#                          programs, their fixtures and hosts (tests/) and the benchmarks (bench/); empty: the build
#                          type's. The modules they test keep the build type's level. scripts/test asks for -O0
#                          under CI (which leaves the benchmarks out).

include(CheckLinkerFlag)
set(CORVANELLE_LINKER "auto" CACHE STRING "Linker: auto, lld or default")
set_property(CACHE CORVANELLE_LINKER PROPERTY STRINGS auto lld default)
set(_linker "${CORVANELLE_LINKER}")
if(_linker STREQUAL "auto")
  check_linker_flag(CXX "-fuse-ld=lld" CORVANELLE_HAVE_LLD)
  if(CORVANELLE_HAVE_LLD)
    set(_linker lld)
  else()
    set(_linker default)
  endif()
endif()
if(_linker STREQUAL "lld")
  add_link_options(-fuse-ld=lld)
elseif(NOT _linker STREQUAL "default")
  message(FATAL_ERROR "CORVANELLE_LINKER is auto, lld or default, not ${_linker}")
endif()
message(STATUS "Linker: ${_linker}")

set(CORVANELLE_DEBUG_INFO "full" CACHE STRING "Debug information of Debug and RelWithDebInfo builds: full or lines")
set_property(CACHE CORVANELLE_DEBUG_INFO PROPERTY STRINGS full lines)
if(CORVANELLE_DEBUG_INFO STREQUAL "lines")
  # After the configuration's own -g on the command line, so this level wins.
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(NOT CORVANELLE_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "CORVANELLE_DEBUG_INFO is full or lines, not ${CORVANELLE_DEBUG_INFO}")
endif()

option(CORVANELLE_PCH "Precompile the heavy third-party headers once per build" ON)
set(CORVANELLE_TEST_LABELS "" CACHE STRING "CTest labels whose test programs the default target builds (empty: all)")
set(CORVANELLE_TEST_OPTIMIZE "" CACHE STRING "Optimization option of the test programs' own code (empty: the build type's)")
if(CORVANELLE_TEST_OPTIMIZE AND NOT CORVANELLE_TEST_OPTIMIZE MATCHES "^-O[0-3gs]$")
  message(FATAL_ERROR "CORVANELLE_TEST_OPTIMIZE is one of -O0, -O1, -O2, -O3, -Og, -Os, not ${CORVANELLE_TEST_OPTIMIZE}")
endif()

# The compiler cache serves compilations that use a precompiled header only with these sloppiness settings (the
# header is included with -include, as CMake does). clang's precompiled headers name the checkout's path, so in the
# clang (asan) build those compilations are served to that path only; without the headers every clone would share
# them, at a third more compile time for a cold build.
if(CORVANELLE_PCH AND CCACHE_PROGRAM)
  set(_ccache env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
endif()

# The headers precompiled for every target that uses Asio: what most translation units include. A header that
# few files include stays out (each use of the precompiled header costs a load of its size).
set(CORVANELLE_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/experimental/parallel_group.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>)
set(CORVANELLE_PCH_TEST_HEADERS <gtest/gtest.h>)

# _corvanelle_links(<target> <dependency> <out-var>): whether <target> links <dependency>, directly or through
# the libraries it links.
function(_corvanelle_links target dependency out)
  set(_seen)
  set(_todo ${target})
  set(_found FALSE)
  while(_todo)
    list(POP_FRONT _todo t)
    if(t STREQUAL dependency)
      set(_found TRUE)
      break()
    endif()
    if(NOT TARGET ${t} OR t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${t})
    get_target_property(_type ${t} TYPE)
    set(_libs)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_direct ${t} LINK_LIBRARIES)
      if(_direct)
        list(APPEND _libs ${_direct})
      endif()
    endif()
    get_target_property(_iface ${t} INTERFACE_LINK_LIBRARIES)
    if(_iface)
      list(APPEND _libs ${_iface})
    endif()
    foreach(l IN LISTS _libs)
      # $<LINK_ONLY:x> names a library linked by a static library's users.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(TARGET ${l})
        list(APPEND _todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# _corvanelle_targets(<dir> <out-var>): every target defined in <dir> and the folders below it.
function(_corvanelle_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS _subdirs)
    _corvanelle_targets(${sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# _corvanelle_pch_host(<name> <type> <headers...>): a target that only precompiles <headers>, with the compile
# definitions of the libraries they come from, for targets of <type> (STATIC_LIBRARY or EXECUTABLE: position-
# independent code and executables differ, and a precompiled header serves only its own kind).
function(_corvanelle_pch_host name type)
  set(_src ${CMAKE_BINARY_DIR}/generated/pch/${name}.cpp)
  if(type STREQUAL "EXECUTABLE")
    file(CONFIGURE OUTPUT ${_src} CONTENT "int main() { return 0; }\n")
    add_executable(${name} EXCLUDE_FROM_ALL ${_src})
  else()
    file(CONFIGURE OUTPUT ${_src} CONTENT "\n")
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${_src})
  endif()
  target_link_libraries(${name} PRIVATE corvanelle_pch_deps)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# _corvanelle_keep_test_program(<test> <program>): run at the end of the test's folder (its labels may be set
# after it is added): a test program outside CORVANELLE_TEST_LABELS leaves the default target.
function(_corvanelle_keep_test_program test program)
  get_test_property(${test} LABELS _labels)
  foreach(l IN LISTS _labels)
    if(l IN_LIST CORVANELLE_TEST_LABELS)
      return()
    endif()
  endforeach()
  set_target_properties(${program} PROPERTIES EXCLUDE_FROM_ALL ON)
endfunction()

# _corvanelle_not_shipped(<target> <out-var>): whether <target> is test or benchmark code (defined under tests/ or
# bench/), which CORVANELLE_TEST_OPTIMIZE concerns.
function(_corvanelle_not_shipped target out)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(${out} FALSE PARENT_SCOPE)
  foreach(root tests bench)
    if(_dir MATCHES "^${CMAKE_SOURCE_DIR}/${root}(/|$)")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# corvanelle_finish_build(): called once every folder is read. With CORVANELLE_PCH, every C++ target that links
# Asio (directly or through a module) reuses the precompiled headers of its kind: test programs (those linking
# GoogleTest) those with GoogleTest, other programs and the libraries their own, each apart for shipped code and
# for test and benchmark code when CORVANELLE_TEST_OPTIMIZE sets the latter's level. A target with compile options
# of its own compiles without, as a precompiled header serves only the options it was made with.
function(corvanelle_finish_build)
  _corvanelle_targets(${CMAKE_SOURCE_DIR} _all)
  if(CORVANELLE_TEST_OPTIMIZE)
    # After the build type's level on the command line, so this one wins.
    foreach(t IN LISTS _all)
      get_target_property(_type ${t} TYPE)
      if(_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
        _corvanelle_not_shipped(${t} _not_shipped)
        if(_not_shipped)
          target_compile_options(${t} PRIVATE ${CORVANELLE_TEST_OPTIMIZE})
        endif()
      endif()
    endforeach()
  endif()
  if(CORVANELLE_PCH)
    _corvanelle_reuse_pch("${_all}")
  endif()
endfunction()

# _corvanelle_reuse_pch(<targets>): the precompiled headers of corvanelle_finish_build.
function(_corvanelle_reuse_pch _all)
  add_library(corvanelle_pch_deps INTERFACE)
  target_link_libraries(corvanelle_pch_deps INTERFACE corvanelle_asio nlohmann_json::nlohmann_json fmt::fmt
    spdlog::spdlog)
  # -pthread (which defines _REENTRANT) comes with RE2 and WebKitGTK: every user of the header has it.
  target_compile_options(corvanelle_pch_deps INTERFACE -pthread)
  get_directory_property(_common_options DIRECTORY ${CMAKE_SOURCE_DIR} COMPILE_OPTIONS)
  set(_hosts)
  foreach(t IN LISTS _all)
    get_target_property(_type ${t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(_options ${t} COMPILE_OPTIONS)
    if(NOT _options)
      set(_options)
    endif()
    # Test and benchmark code compiled at a level of its own has precompiled headers of its own.
    set(_suffix)
    if(CORVANELLE_TEST_OPTIMIZE)
      _corvanelle_not_shipped(${t} _not_shipped)
      if(_not_shipped)
        list(REMOVE_ITEM _options ${CORVANELLE_TEST_OPTIMIZE})
        set(_suffix _tests)
      endif()
    endif()
    get_target_property(_sources ${t} SOURCES)
    list(FILTER _sources INCLUDE REGEX "\\.c$")
    if(NOT _options STREQUAL _common_options OR _sources)
      continue()
    endif()
    _corvanelle_links(${t} corvanelle_asio _uses_asio)
    if(NOT _uses_asio)
      continue()
    endif()
    _corvanelle_links(${t} GTest::gtest _uses_gtest)
    if(_uses_gtest)
      set(_host corvanelle_pch_test${_suffix})
      set(_host_type EXECUTABLE)
      set(_headers ${CORVANELLE_PCH_HEADERS} ${CORVANELLE_PCH_TEST_HEADERS})
      set(_deps GTest::gtest)
    elseif(_type STREQUAL "EXECUTABLE")
      set(_host corvanelle_pch_program${_suffix})
      set(_host_type EXECUTABLE)
      set(_headers ${CORVANELLE_PCH_HEADERS})
      set(_deps)
    else()
      set(_host corvanelle_pch_library${_suffix})
      set(_host_type STATIC_LIBRARY)
      set(_headers ${CORVANELLE_PCH_HEADERS})
      set(_deps)
    endif()
    if(NOT _host IN_LIST _hosts)
      _corvanelle_pch_host(${_host} ${_host_type} ${_headers})
      if(_deps)
        target_link_libraries(${_host} PRIVATE ${_deps})
      endif()
      if(_suffix)
        target_compile_options(${_host} PRIVATE ${CORVANELLE_TEST_OPTIMIZE})
      endif()
      list(APPEND _hosts ${_host})
    endif()
    # The compile definitions that the precompiled header was made with.
    target_link_libraries(${t} PRIVATE corvanelle_pch_deps)
    target_precompile_headers(${t} REUSE_FROM ${_host})
  endforeach()
endfunction()
