# SPDX-License-Identifier: MIT
# Every source file, script and build file carries the licence line.
add_test(NAME sources_carry_spdx
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/check_spdx.sh ${PROJECT_SOURCE_DIR})
