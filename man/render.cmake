# SPDX-License-Identifier: MIT
# Turns one scdoc source into a gzip-compressed manual page:
#   cmake -DSCDOC=... -DGZIP=... -DIN=page.1.scd -DOUT=dir/page.1.gz
#         -DEPOCH=<seconds> -P render.cmake
# EPOCH fixes the date in the page, so that a rebuild gives the same bytes.
set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${plain}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${plain})
  message(FATAL_ERROR "scdoc failed on ${IN}: ${err}")
endif()
# -n: no name or time stamp in the gzip header.
execute_process(COMMAND ${GZIP} -9nf ${plain} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${plain}")
endif()
