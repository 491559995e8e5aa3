# SPDX-License-Identifier: MIT
# Reads the built ELF files (-DFILES=a;b) and fails unless each one is
# hardened: relocations read-only after load (GNU_RELRO) and bound at load
# time (BIND_NOW), stack protector code (a reference to __stack_chk_fail)
# and, with -DFORTIFY=ON (optimised builds), at least one fortified libc
# call (__*_chk).
find_program(READELF readelf REQUIRED)

function(readelf_text out)
  execute_process(COMMAND ${READELF} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf ${ARGN} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(problems "")
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  readelf_text(dynamic -d -W ${file})
  readelf_text(segments -l -W ${file})
  readelf_text(symbols --dyn-syms -W ${file})
  if(NOT dynamic MATCHES "BIND_NOW")
    list(APPEND problems "${name}: no BIND_NOW in the dynamic section (link with -z now)")
  endif()
  if(NOT segments MATCHES "GNU_RELRO")
    list(APPEND problems "${name}: no GNU_RELRO segment (link with -z relro)")
  endif()
  if(NOT symbols MATCHES "UND __stack_chk_fail")
    list(APPEND problems "${name}: __stack_chk_fail is not referenced (compile with -fstack-protector-strong)")
  endif()
  if(FORTIFY)
    # A fortified call such as __fprintf_chk; __stack_chk_fail does not count.
    string(REPLACE "__stack_chk_fail" "" others "${symbols}")
    if(NOT others MATCHES "UND __[a-z_]+_chk@")
      list(APPEND problems "${name}: no fortified libc call (compile with -D_FORTIFY_SOURCE=2)")
    endif()
  endif()
endforeach()
if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "not hardened:\n  ${problems}")
endif()
message(STATUS "hardened: ${FILES}")
