# Runs the constant-time harness's negative control under memcheck and
# passes only if memcheck caught the data-dependent branch, so that a harness
# that cannot fail does not pass unnoticed.
execute_process(
  COMMAND ${VALGRIND} --error-exitcode=1 --track-origins=yes
          --expensive-definedness-checks=yes ${PROGRAM} --negative-control
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "negative control passed: the harness cannot see a leaky comparison\n${err}")
endif()
if(NOT err MATCHES "Conditional jump or move depends on uninitialised value")
  message(FATAL_ERROR "negative control failed for another reason (rc ${rc}):\n${err}")
endif()
message(STATUS "negative control caught, as expected")
