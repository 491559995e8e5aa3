# SPDX-License-Identifier: MIT
# End-to-end tests against the local OAuth 1.0 provider (oauthlib on
# loopback): the library itself and the kelvorin command in kelvorin_tests,
# and the example programs built against the installed library.
if(TARGET kelvorin_cli)
  target_compile_definitions(kelvorin_tests PRIVATE KELVORIN_TOOL="$<TARGET_FILE:kelvorin_cli>")
  add_dependencies(kelvorin_tests kelvorin_cli)
endif()

# The examples link like any application would: pkg-config over an install
# of their own (a prefix apart from the other installation tests).
add_test(NAME e2e_examples
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/examples.sh
          ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/e2e-prefix
          ${CMAKE_C_COMPILER} "$<$<BOOL:${KELVORIN_SANITIZE}>:-fsanitize=address,undefined>")
set_tests_properties(e2e_examples PROPERTIES TIMEOUT 300)
