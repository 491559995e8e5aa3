# SPDX-License-Identifier: MIT
# kelvorin_source_epoch(VAR): the date that built files carry (the man
# pages), in seconds since the epoch: SOURCE_DATE_EPOCH when the build sets
# it (dpkg-buildpackage does, from debian/changelog), else the last commit's
# when built from git, else the time of configuring. The same sources then
# give the same pages and packages.
function(kelvorin_source_epoch var)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  find_package(Git QUIET)
  if(NOT epoch MATCHES "^[0-9]+$" AND GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    string(TIMESTAMP epoch "%s" UTC)
  endif()
  set(${var} ${epoch} PARENT_SCOPE)
endfunction()
