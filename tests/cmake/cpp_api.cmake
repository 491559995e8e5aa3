# SPDX-License-Identifier: MIT
# The C++ interface: kelvorin.hpp stands alone as strict C++17 (and C++20),
# and examples/cpp_client.cpp builds against the installed tree, through
# pkg-config and through find_package(kelvorin), and runs against the local
# provider.
foreach(standard 17 20)
  add_test(NAME header_hpp_is_cxx${standard}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++${standard} -pedantic -Wall -Wextra -Wshadow
            -Wconversion -Werror -fsyntax-only -x c++ -I${PROJECT_SOURCE_DIR}/include
            ${PROJECT_SOURCE_DIR}/include/kelvorin.hpp)
endforeach()

add_test(NAME install_cpp_example
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/cpp_example.sh
          ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/cpp-prefix
          ${CMAKE_CXX_COMPILER} ${CMAKE_GENERATOR}
          "$<$<BOOL:${KELVORIN_SANITIZE}>:-fsanitize=address,undefined>")
set_tests_properties(install_cpp_example PROPERTIES TIMEOUT 300)
