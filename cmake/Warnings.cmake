# SPDX-License-Identifier: MIT
# The warnings every target of the tree is compiled with, defined once:
# the library, the tests, the tools, the fuzz targets and the benchmarks
# link kelvorin_warnings. -Werror is an option: the test command turns it
# on, while a distribution build leaves it off, so that a newer compiler's
# new warnings cannot break a package build.
option(KELVORIN_WERROR "Treat compiler warnings as errors" OFF)

add_library(kelvorin_warnings INTERFACE)
target_compile_options(kelvorin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  $<$<BOOL:${KELVORIN_WERROR}>:-Werror>)
