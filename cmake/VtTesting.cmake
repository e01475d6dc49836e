# vt_add_gtest(<name> SOURCES ... LIBS ... [TIMEOUT seconds] [ENV VAR=VALUE ...])
# Builds a GoogleTest binary and registers each of its cases with ctest.
function(vt_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} vt_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "VANTRELL_SHM_KEY=private;DISPLAY=;WAYLAND_DISPLAY=;${A_ENV}")
endfunction()
