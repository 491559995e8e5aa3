# SPDX-License-Identifier: MIT
# The scaling measurement (not a test): build/tests/kelvorin_scaling prints
# how splitting, sorting and signing grow from 10 to 100,000 parameters.
if(NOT KELVORIN_SANITIZE)
  add_executable(kelvorin_scaling ${CMAKE_CURRENT_SOURCE_DIR}/scaling/scaling.cpp)
  target_link_libraries(kelvorin_scaling PRIVATE kelvorin_internal kelvorin_warnings)
endif()
