# SPDX-License-Identifier: MIT
# Runs one of the constant-time harness's negative controls under memcheck
# and passes only if memcheck caught what it was built to show (EXPECTED, a
# regular expression), so that a harness that cannot fail does not pass
# unnoticed.
execute_process(
  COMMAND ${VALGRIND} --error-exitcode=1 --track-origins=yes
          --expensive-definedness-checks=yes ${PROGRAM} ${CONTROL}
  TIMEOUT 240 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "negative control passed: the harness cannot see a leaky comparison\n${err}")
endif()
if(NOT err MATCHES "${EXPECTED}")
  message(FATAL_ERROR "negative control failed for another reason (rc ${rc}):\n${err}")
endif()
message(STATUS "negative control caught, as expected")
