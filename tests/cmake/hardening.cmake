# SPDX-License-Identifier: MIT
# The library and the kelvorin command are built hardened (see
# cmake/Hardening.cmake); the check reads the ELF files themselves.
if(KELVORIN_HARDEN)
  set(hardened_files $<TARGET_FILE:kelvorin>)
  if(TARGET kelvorin_cli)
    list(APPEND hardened_files $<TARGET_FILE:kelvorin_cli>)
  endif()
  add_test(NAME hardened_binaries
    COMMAND ${CMAKE_COMMAND} "-DFILES=${hardened_files}"
            -DFORTIFY=$<IF:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,ON,OFF>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/check_hardening.cmake)
endif()
