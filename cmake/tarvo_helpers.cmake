# Small helpers so that each folder declares its tests, benchmarks and fuzzers in one line.

# Adds every direct child folder of DIR that has a CMakeLists.txt, in name order.
function(tarvo_add_children dir)
  file(GLOB children RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(sub ${child} DIRECTORY)
    if(NOT sub STREQUAL "testutil")
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${sub} ${CMAKE_BINARY_DIR}/${dir}/${sub})
    endif()
  endforeach()
endfunction()

# tarvo_add_test(NAME SOURCES a.cc b.cc LIBS support LABELS unit [TIMEOUT s])
# One GoogleTest executable registered as one CTest test (the labels select suites:
# unit, integration, slow, concurrency).
function(tarvo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TARVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TARVO_BUILD_DIR=${CMAKE_BINARY_DIR};TARVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# tarvo_add_bench(NAME SOURCES a.cc LIBS support): a program that prints its figures.
function(tarvo_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TARVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# tarvo_add_fuzzer(NAME SOURCES a.cc LIBS support): a libFuzzer target, built only with
# -DTARVO_FUZZ=ON and clang. scripts/test.sh runs each one for a short bounded time.
function(tarvo_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
