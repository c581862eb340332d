# Helpers shared by the area libraries, their tests and benchmarks (compiler flags: flags.cmake).

# vf_area(NAME SOURCES ... [DEPS ...]) defines the static library vf_<NAME>.
function(vf_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vf_${name} STATIC ${A_SOURCES})
  target_include_directories(vf_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vf_${name} PUBLIC ${A_DEPS})
endfunction()

# vf_test(NAME SOURCES ... [DEPS ...]) defines the GoogleTest program test_<NAME>,
# one CTest case per test. Every test runs in its own scratch HOME.
function(vf_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(test_${name} ${A_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} vf_testkit GTest::gtest GTest::gmock)
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${A_PROPERTIES})
endfunction()
