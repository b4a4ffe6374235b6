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

# tarvo_test_uses(TEST DEFINE program [DEFINE program ...]): the test finds each program at
# the path its DEFINE names and is built after it. Nothing when the test is not built here.
function(tarvo_test_uses test)
  if(NOT TARGET ${test})
    return()
  endif()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs define program)
    target_compile_definitions(${test} PRIVATE ${define}="$<TARGET_FILE:${program}>")
    add_dependencies(${test} ${program})
  endwhile()
endfunction()

# tarvo_add_slow_variant(NAME TEST test TIMEOUT s [ARGS ...] [ENVIRONMENT VAR=value ...]): the
# test's program run once more as NAME, labelled slow, with more rounds set through its
# environment (the build and source folders are always set).
function(tarvo_add_slow_variant name)
  cmake_parse_arguments(S "" "TEST;TIMEOUT" "ARGS;ENVIRONMENT" ${ARGN})
  if(NOT TARGET ${S_TEST})
    return()
  endif()
  add_test(NAME ${name} COMMAND ${S_TEST} ${S_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "slow" TIMEOUT ${S_TIMEOUT}
    ENVIRONMENT "TARVO_BUILD_DIR=${TARVO_BINARY_DIR};TARVO_SOURCE_DIR=${TARVO_SOURCE_DIR};${S_ENVIRONMENT}")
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

# tarvo_include_root(NAME): gives library NAME (sources in src/NAME) an include root of its
# own, a build-tree folder that holds only a link to src/NAME. "NAME/x.h" is found there, and
# a target finds the headers of exactly the libraries it links with their usage requirements
# (PUBLIC for a library whose headers include the other's): an include of a layer that is
# not linked fails to compile.
function(tarvo_include_root name)
  set(root ${TARVO_BINARY_DIR}/include_roots/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${TARVO_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
  endif()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${root}>)
  else()
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${root}>)
  endif()
endfunction()

# tarvo_header_check(NAME [EXTRA_DIR dir]): compiles every header of src/NAME (and of the
# extra folder, for the public headers in include/tarvo) in one translation unit that sees
# only what NAME links, so that a header naming a layer above its own fails the build even
# when no source of its layer includes it.
function(tarvo_header_check name)
  cmake_parse_arguments(H "" "EXTRA_DIR" "" ${ARGN})
  file(GLOB headers RELATIVE ${TARVO_SOURCE_DIR}/src ${TARVO_SOURCE_DIR}/src/${name}/*.h)
  set(text "// Generated: every header of ${name}, compiled against its own include roots.\n")
  foreach(h ${headers})
    string(APPEND text "#include \"${h}\"\n")
  endforeach()
  if(H_EXTRA_DIR)
    file(GLOB extra RELATIVE ${TARVO_SOURCE_DIR}/include ${TARVO_SOURCE_DIR}/include/${H_EXTRA_DIR}/*.h)
    foreach(h ${extra})
      string(APPEND text "#include \"${h}\"\n")
    endforeach()
  endif()
  set(source ${TARVO_BINARY_DIR}/header_checks/${name}_headers.cc)
  file(CONFIGURE OUTPUT ${source} CONTENT "${text}")
  add_library(${name}_header_check OBJECT ${source})
  target_link_libraries(${name}_header_check PRIVATE ${name})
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
