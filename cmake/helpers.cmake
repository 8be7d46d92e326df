# corvanelle_module(<name> SOURCES <files...> DEPS <targets...>)
#   A static library corvanelle_<name>; headers are included as "<module>/<file>.hpp" from src/.
#   Without SOURCES it is an INTERFACE library.
function(corvanelle_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(corvanelle_${name} STATIC ${M_SOURCES})
    target_include_directories(corvanelle_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(corvanelle_${name} PUBLIC ${M_DEPS})
  else()
    add_library(corvanelle_${name} INTERFACE)
    target_include_directories(corvanelle_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(corvanelle_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# corvanelle_test(<name> SOURCES <files...> DEPS <targets...> [LABELS unit|e2e|peer] [TIMEOUT s])
#   A GoogleTest executable <name>_test registered with CTest under <name>. Default label: unit.
function(corvanelle_test name)
  if(NOT CORVANELLE_BUILD_TESTS)
    return()  # the tests folder is also read for the fuzz targets
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS OR T_LABELS STREQUAL "")
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name}_test ${T_SOURCES})
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(CORVANELLE_TEST_LABELS)
    # Once the folder is read: its CMakeLists may give the test other labels (cmake/build_speed.cmake).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _corvanelle_keep_test_program [[${name}]] [[${name}_test]])")
  endif()
endfunction()

# corvanelle_glob_module(<name> DEPS <targets...>): a module from every .cpp below its folder
# (sub-folders included, except those listed in EXCLUDE_DIRS).
function(corvanelle_glob_module name)
  cmake_parse_arguments(M "" "" "DEPS;EXCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS M_EXCLUDE_DIRS)
    list(FILTER _srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
  endforeach()
  corvanelle_module(${name} SOURCES ${_srcs} DEPS ${M_DEPS})
endfunction()

# corvanelle_glob_tests(<module> DEPS <targets...> [LABELS ...]): every <name>_test.cpp in the current
# folder becomes the test <module>_<name>.
function(corvanelle_glob_tests module)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS _tests)
    get_filename_component(_n ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" _n ${_n})
    set(_extra)
    if(T_TIMEOUT)
      set(_extra TIMEOUT ${T_TIMEOUT})
    endif()
    corvanelle_test(${module}_${_n} SOURCES ${t} DEPS ${T_DEPS} LABELS ${T_LABELS} ${_extra})
  endforeach()
endfunction()

# corvanelle_fuzz(<name> DEPS <targets...>): the libFuzzer target <name> from <name>.cpp in the current folder,
# built with CORVANELLE_FUZZ only (the asan preset), under that build's sanitizers. Its seed corpus is kept in
# corpus/<name>/ beside it (scripts/fuzz reads it).
function(corvanelle_fuzz name)
  if(NOT CORVANELLE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
