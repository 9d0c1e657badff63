# quarn_library(<name> SOURCES ... [LIBS ...]): one library target per src/ folder.
function(quarn_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_LIBS})
endfunction()

# quarn_test(<name> SOURCES ... [LIBS ...]): a GoogleTest executable registered with CTest.
function(quarn_test name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} quarn_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${Q_PROPERTIES})
endfunction()
