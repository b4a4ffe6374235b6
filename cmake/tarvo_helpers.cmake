# Small helpers so that each folder declares its tests, benchmarks and fuzzers in one line.

# Adds every direct child folder of DIR that has a CMakeLists.txt, in name order.
function(tarvo_add_children dir)
  file(GLOB children RELATIVE ${TARVO_SOURCE_DIR}/${dir} ${TARVO_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(sub ${child} DIRECTORY)
    if(NOT sub STREQUAL "testutil")
      add_subdirectory(${TARVO_SOURCE_DIR}/${dir}/${sub} ${TARVO_BINARY_DIR}/${dir}/${sub})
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
    ENVIRONMENT "TARVO_BUILD_DIR=${TARVO_BINARY_DIR};TARVO_SOURCE_DIR=${TARVO_SOURCE_DIR}")
endfunction()

# tarvo_add_bench(NAME SOURCES a.cc LIBS support): a program that prints its figures.
function(tarvo_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TARVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TARVO_BINARY_DIR}/bench)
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
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TARVO_BINARY_DIR}/fuzz)
endfunction()

# tarvo_library(NAME): gives a library of this tree its installed file name (libtarvo_NAME),
# its ABI version when shared, and the name tarvo::NAME that outside projects use.
function(tarvo_library name)
  set_target_properties(${name} PROPERTIES OUTPUT_NAME tarvo_${name} EXPORT_NAME ${name})
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${name} PROPERTIES
      VERSION ${TARVO_ABI_VERSION}.${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
      SOVERSION ${TARVO_ABI_VERSION}
      # Installed, each finds the others beside itself.
      INSTALL_RPATH "$ORIGIN")
  endif()
  add_library(tarvo::${name} ALIAS ${name})
endfunction()
