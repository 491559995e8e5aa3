# SPDX-License-Identifier: MIT
# Constant-time check of the equality functions under valgrind memcheck,
# with a negative control that must be caught. Needs an uninstrumented
# build: memcheck and the sanitizers do not mix.
find_program(KELVORIN_VALGRIND valgrind)
find_path(KELVORIN_MEMCHECK_INCLUDE valgrind/memcheck.h)
if(NOT KELVORIN_SANITIZE AND KELVORIN_VALGRIND AND KELVORIN_MEMCHECK_INCLUDE)
  add_executable(kelvorin_ct_check ${CMAKE_CURRENT_SOURCE_DIR}/ct/ct_check.cpp)
  target_include_directories(kelvorin_ct_check PRIVATE ${KELVORIN_MEMCHECK_INCLUDE})
  target_link_libraries(kelvorin_ct_check PRIVATE kelvorin_internal kelvorin_warnings)
  add_test(NAME constant_time
    COMMAND ${KELVORIN_VALGRIND} -q --error-exitcode=1 --track-origins=yes
            --expensive-definedness-checks=yes $<TARGET_FILE:kelvorin_ct_check>)
  add_test(NAME constant_time_negative_control
    COMMAND ${CMAKE_COMMAND} -DVALGRIND=${KELVORIN_VALGRIND}
            -DPROGRAM=$<TARGET_FILE:kelvorin_ct_check> -DCONTROL=--negative-control
            "-DEXPECTED=Conditional jump or move depends on uninitialised value"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/ct/expect_leak.cmake)
  add_test(NAME constant_time_negative_control_index
    COMMAND ${CMAKE_COMMAND} -DVALGRIND=${KELVORIN_VALGRIND}
            -DPROGRAM=$<TARGET_FILE:kelvorin_ct_check> -DCONTROL=--negative-control=index
            "-DEXPECTED=Use of uninitialised value of size"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/ct/expect_leak.cmake)
endif()
