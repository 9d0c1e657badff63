# Headers that nearly every file includes: the standard library and the JSON library are parsed
# once for all libraries, and once more with the test framework for all tests, instead of once per
# file. quarn_precompile is a no-op when QUARN_PCH is off (scripts/test turns it off where ccache
# already does this work: a precompiled header would keep the cache from being shared between build
# trees). Every target reuses one of the two headers: one per target would take some 5 GB.
set(QUARN_PCH_HEADERS <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view>
  <thread> <utility> <vector> <nlohmann/json.hpp>)
# The GTK and D-Bus flags bring -pthread (it defines _REENTRANT), and a header precompiled without
# it is refused where it is set: every file gets it.
if(QUARN_PCH)
  add_compile_options(-pthread)
endif()
function(quarn_precompile target kind)
  if(NOT QUARN_PCH)
    return()
  endif()
  set(holder quarn_pch_${kind})
  if(NOT TARGET ${holder})
    add_library(${holder} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(${holder} PRIVATE nlohmann_json::nlohmann_json)
    if(kind STREQUAL "test")
      target_link_libraries(${holder} PRIVATE GTest::gmock GTest::gtest)
      target_precompile_headers(${holder} PRIVATE ${QUARN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    else()
      target_precompile_headers(${holder} PRIVATE ${QUARN_PCH_HEADERS})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# quarn_library(<name> SOURCES ... [LIBS ...]): one library target per src/ folder.
function(quarn_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_LIBS})
  quarn_precompile(${name} library)
endfunction()

# quarn_test(<name> SOURCES ... [LIBS ...] [PROPERTIES ...]): a GoogleTest executable registered
# with CTest as one test per suite, listed when the executable is linked. A sanitized test process
# takes about half a second of processor time to start and end, most of what a short test costs:
# the tests of a suite share one. A suite's tests together may take longer than one test is
# allowed, hence the longer bound.
function(quarn_test name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} quarn_test_support GTest::gmock GTest::gtest_main)
  quarn_precompile(${name} test)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  list(JOIN Q_PROPERTIES "|" properties)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${name}> -D CTEST_FILE=${ctest_file}
      "-D PROPERTIES=TIMEOUT|600|${properties}" -P ${PROJECT_SOURCE_DIR}/cmake/test_suites.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # Until the executable is built, CTest lists it as not built.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# quarn_folder_sources(<out> <pattern> [subfolder ...]): the files of the current folder and of
# the subfolders named that match <pattern>.
function(quarn_folder_sources out pattern)
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  foreach(sub ${ARGN})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/${pattern})
  endforeach()
  file(GLOB found CONFIGURE_DEPENDS ${globs})
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# quarn_folder_library(<name> [SUBFOLDERS ...] [LIBS ...]): the library of one src/ folder, made
# of every .cpp in it and in the subfolders named (parts of the same module that call it and are
# called by it; a subfolder that is a lower layer has a library of its own). A folder without
# sources yet gives an interface library with the same links.
function(quarn_folder_library name)
  cmake_parse_arguments(Q "" "" "SUBFOLDERS;LIBS" ${ARGN})
  quarn_folder_sources(sources "*.cpp" ${Q_SUBFOLDERS})
  if(sources)
    quarn_library(${name} SOURCES ${sources} LIBS ${Q_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${Q_LIBS})
  endif()
endfunction()

# quarn_folder_tests(<name> [SUBFOLDERS ...] [LIBS ...]): one test executable of every *_test.cpp
# in the folder and the subfolders named, which find the folder's own fixture headers.
# Tests that need their own environment (a D-Bus session, a display) use another file suffix
# and a target of their own.
function(quarn_folder_tests name)
  cmake_parse_arguments(Q "" "" "SUBFOLDERS;LIBS" ${ARGN})
  quarn_folder_sources(sources "*_test.cpp" ${Q_SUBFOLDERS})
  if(sources)
    quarn_test(${name} SOURCES ${sources} LIBS ${Q_LIBS})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

# quarn_display_test(<test> <target> SOURCES ... [LIBS ...] [INCLUDES ...] [WRAPPER ...]
#   [ENVIRONMENT ...] [PROPERTIES ...]): a test binary run on a private X server with a window
# manager by tests/support/display/display_session.sh, which starts and stops them by pid (and
# the WRAPPER command around the binary, if any); it reports "skipped" (77) when the machine
# cannot provide them. Its screenshots go to test-artifacts.
function(quarn_display_test test target)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS;INCLUDES;WRAPPER;ENVIRONMENT;PROPERTIES" ${ARGN})
  add_executable(${target} ${Q_SOURCES})
  target_include_directories(${target} PRIVATE ${Q_INCLUDES})
  target_link_libraries(${target} PRIVATE ${Q_LIBS} quarn_test_support quarn_display_test_support
    GTest::gtest_main)
  add_test(NAME ${test}
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/display/display_session.sh ${Q_WRAPPER}
      $<TARGET_FILE:${target}>)
  set(environment "QUARN_TEST_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts" ${Q_ENVIRONMENT})
  # Display sessions take tens of seconds: a cost makes CTest start them before the short tests.
  # Their bound allows a machine loaded with twice as many jobs as cores (each of their waits has
  # its own bound).
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 COST 60 TIMEOUT 600
    ENVIRONMENT "${environment}"
    ${Q_PROPERTIES})
endfunction()

# quarn_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark executable (built, not run, by
# the test command, so that it keeps compiling).
function(quarn_bench name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} benchmark::benchmark_main)
endfunction()
