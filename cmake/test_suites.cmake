# Writes the CTest file that registers one test per GoogleTest suite of a test executable, each
# run in a process of its own with --gtest_filter=<suite>.*. Run after the executable is linked:
#   cmake -D EXECUTABLE=<file> -D CTEST_FILE=<file> [-D PROPERTIES=<name|value|...>] -P test_suites.cmake
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${listed}${errors}")
endif()
set(properties "")
string(REPLACE "|" ";" PROPERTIES "${PROPERTIES}")
foreach(item IN LISTS PROPERTIES)
  string(APPEND properties " [==[${item}]==]")
endforeach()
string(REPLACE "\n" ";" lines "${listed}")
set(script "")
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot, then perhaps a comment naming its type parameter.
  if(line MATCHES "^([^ ]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script "add_test([==[${suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    if(properties)
      string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES${properties})\n")
    endif()
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
