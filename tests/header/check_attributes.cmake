# SPDX-License-Identifier: MIT
# Compiles attributes.c against the public header and requires a warning for
# each historic misspelled name (naming what to use) and one for the new
# text that is dropped.
execute_process(
  COMMAND ${C_COMPILER} -std=c99 -Wall -c -o /dev/null -I${INCLUDE_DIR} -x c ${SOURCE}
  RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
foreach(expected
    "paramters[^\n]* is deprecated: misspelled[^\n]*oauth_split_url_parameters"
    "indepenent_equals_n[^\n]* is deprecated: use oauth_time_independent_equals_n "
    "indepenent_equals[^_][^\n]* is deprecated: use oauth_time_independent_equals "
    "oauth_url_escape[^\n]*unused-result")
  string(REGEX MATCH "${expected}" found "${output}")
  if(NOT found)
    message(FATAL_ERROR "no warning matching '${expected}' in:\n${output}")
  endif()
endforeach()
