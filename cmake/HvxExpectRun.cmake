# Runs COMMAND and checks its exit status and output, for tests of a runner itself:
#
#   cmake "-DCOMMAND=prog;arg;..." -DEXPECT_STATUS=1 "-DEXPECT_OUTPUT=regex" -P HvxExpectRun.cmake
#
# EXPECT_OUTPUT must match somewhere in stdout and stderr together.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${COMMAND} OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _status)
message("${_out}")
if(NOT "${_status}" STREQUAL "${EXPECT_STATUS}")
  message(FATAL_ERROR "exit status ${_status}, expected ${EXPECT_STATUS}")
endif()
if(DEFINED EXPECT_OUTPUT AND NOT _out MATCHES "${EXPECT_OUTPUT}")
  message(FATAL_ERROR "output does not match: ${EXPECT_OUTPUT}")
endif()
