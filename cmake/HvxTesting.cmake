# Test helpers shared by every tests/ folder.
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include(GoogleTest)

# hvx_add_gtest(NAME SOURCES... [LIBS libs...] [LABELS labels...] [PROPS prop value...]
#               [SERIAL filter])
# One GoogleTest executable whose cases CTest lists one by one, with the helpers of
# tests/common on its include path. Several LABELS become one label "a,b": test discovery
# cannot carry a list through, and `ctest -L` matches labels by regular expression, so
# `-L a` and `-L b` both select the tests. The cases that the GoogleTest filter SERIAL
# selects run alone (they change something every process shares).
function(hvx_add_gtest name)
  cmake_parse_arguments(ARG "" "SERIAL" "SOURCES;LIBS;LABELS;PROPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads
                        hvx_test_common ${ARG_LIBS})
  set(_props ${ARG_PROPS})
  if(ARG_LABELS)
    list(JOIN ARG_LABELS "," _labels)
    list(APPEND _props LABELS "${_labels}")
  endif()
  if(ARG_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_SERIAL}"
                         PROPERTIES ${_props})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_SERIAL}"
                         PROPERTIES ${_props} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endif()
endfunction()
