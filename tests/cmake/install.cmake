# SPDX-License-Identifier: MIT
# Installs the build into a private prefix and builds a C99 consumer against
# it through pkg-config and through find_package(kelvorin).
set(KELVORIN_INSTALL_EXTRA_LINK "")
if(KELVORIN_SANITIZE)
  # The consumer is not instrumented, but the sanitizer runtime must come
  # first in its link so the instrumented library can load.
  set(KELVORIN_INSTALL_EXTRA_LINK "-fsanitize=address,undefined")
endif()
add_test(NAME install_consumer
  COMMAND ${CMAKE_COMMAND}
          -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test
          -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install
          -DC_COMPILER=${CMAKE_C_COMPILER}
          -DGENERATOR=${CMAKE_GENERATOR}
          -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
          -DCONFIG=$<CONFIG>
          -DEXTRA_LINK_FLAGS=${KELVORIN_INSTALL_EXTRA_LINK}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/install/run.cmake)
set_tests_properties(install_consumer PROPERTIES TIMEOUT 300)
