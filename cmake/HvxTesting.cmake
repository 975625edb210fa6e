# Test helpers shared by every tests/ folder.
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include(GoogleTest)

# hvx_add_gtest(NAME SOURCES... [LIBS libs...] [PROPS prop value...])
# One GoogleTest executable whose cases CTest lists one by one.
function(hvx_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPS})
endfunction()
