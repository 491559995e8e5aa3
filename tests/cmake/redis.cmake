# SPDX-License-Identifier: MIT
# libkelvorin-redis: its exports, its manual page, and its tests against a
# redis-server each test starts itself (tests/redis/). The test binary links
# the two shared libraries, as an application does.
if(NOT TARGET kelvorin_redis)
  return()
endif()

add_test(NAME redis_exported_symbols
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:kelvorin_redis>
          -DEXPECTED=${PROJECT_SOURCE_DIR}/src/redis/exports.txt
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
add_test(NAME redis_man_page_covers_exports
  COMMAND ${CMAKE_COMMAND} -DEXPORTS=${PROJECT_SOURCE_DIR}/src/redis/exports.txt
          -DMAN_DIR=${PROJECT_SOURCE_DIR}/src/redis
          -P ${CMAKE_CURRENT_SOURCE_DIR}/man/check_names.cmake)
add_test(NAME redis_header_is_c99
  COMMAND ${CMAKE_C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror
          -I${PROJECT_SOURCE_DIR}/include
          -fsyntax-only -x c ${PROJECT_SOURCE_DIR}/include/kelvorin-redis.h)
# The library needs libkelvorin (its stores are checked there), not the
# other way round.
add_test(NAME redis_links_apart
  COMMAND sh -c "readelf -d \"$1\" | grep -q 'NEEDED.*libkelvorin.so.1' && \
                 readelf -d \"$1\" | grep -q 'NEEDED.*libhiredis' && \
                 ! readelf -d \"$2\" | grep -q hiredis"
          sh $<TARGET_FILE:kelvorin_redis> $<TARGET_FILE:kelvorin>)

add_executable(kelvorin_redis_verifier ${CMAKE_CURRENT_SOURCE_DIR}/redis/redis_verifier.cpp)
target_link_libraries(kelvorin_redis_verifier PRIVATE kelvorin_redis kelvorin kelvorin_warnings)

find_package(Threads REQUIRED)
add_executable(kelvorin_redis_tests ${CMAKE_CURRENT_SOURCE_DIR}/redis/test_redis_store.cpp)
target_include_directories(kelvorin_redis_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kelvorin_redis_tests PRIVATE kelvorin_redis kelvorin PkgConfig::HIREDIS
  Threads::Threads kelvorin_warnings GTest::gtest GTest::gtest_main)
target_compile_definitions(kelvorin_redis_tests PRIVATE
  KELVORIN_REDIS_VERIFIER="$<TARGET_FILE:kelvorin_redis_verifier>")
add_dependencies(kelvorin_redis_tests kelvorin_redis_verifier)
gtest_discover_tests(kelvorin_redis_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
