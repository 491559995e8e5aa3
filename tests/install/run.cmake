# SPDX-License-Identifier: MIT
# Installs the build tree into a private prefix, then builds and runs the C
# consumer against it twice: through pkg-config and through find_package().
#
# Inputs (-D): BUILD_DIR, WORK_DIR, SOURCE_DIR (tests/install), C_COMPILER,
# GENERATOR, LIBDIR (relative install libdir), EXTRA_LINK_FLAGS (the
# sanitizer runtime when the library was built with one), CONFIG.
cmake_minimum_required(VERSION 3.25)

function(run)
  # Bounded: a step that hangs fails with "Process terminated due to timeout".
  execute_process(COMMAND ${ARGN} TIMEOUT 240 RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

set(libdir ${prefix}/${LIBDIR})
separate_arguments(extra_link NATIVE_COMMAND "${EXTRA_LINK_FLAGS}")

# 1. pkg-config, with the prefix found only through PKG_CONFIG_PATH.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kelvorin
  RESULT_VARIABLE rc OUTPUT_VARIABLE pc_flags ERROR_VARIABLE pc_err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config cannot find kelvorin in ${libdir}/pkgconfig:\n${pc_err}")
endif()
string(FIND "${pc_flags}" "-I${prefix}/" at)
if(at EQUAL -1)
  message(FATAL_ERROR "pkg-config flags do not point into the prefix: ${pc_flags}")
endif()
separate_arguments(pc_list UNIX_COMMAND "${pc_flags}")
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror -pedantic
    ${SOURCE_DIR}/consumer.c ${pc_list} ${extra_link}
    -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer-pkgconfig)
run(${WORK_DIR}/consumer-pkgconfig)

# 2. find_package(kelvorin) from a separate CMake project.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
# The imported target must come from the prefix, not from the build tree.
file(STRINGS ${WORK_DIR}/cmake-build/CMakeCache.txt dir_line REGEX "^kelvorin_DIR:")
string(FIND "${dir_line}" "${prefix}/" at)
if(at EQUAL -1)
  message(FATAL_ERROR "find_package found kelvorin outside the prefix: ${dir_line}")
endif()
run(${WORK_DIR}/cmake-build/consumer)

# 3. libkelvorin-redis, when the build has it: pkg-config kelvorin-redis and
# the kelvorin::redis target of the same CMake package.
if(EXISTS ${libdir}/pkgconfig/kelvorin-redis.pc)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kelvorin-redis
    RESULT_VARIABLE rc OUTPUT_VARIABLE redis_flags ERROR_VARIABLE pc_err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config cannot find kelvorin-redis:\n${pc_err}")
  endif()
  separate_arguments(redis_list UNIX_COMMAND "${redis_flags}")
  run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror -pedantic
      ${SOURCE_DIR}/redis_consumer.c ${redis_list} ${extra_link}
      -Wl,-rpath,${libdir} -o ${WORK_DIR}/redis-consumer-pkgconfig)
  run(${WORK_DIR}/redis-consumer-pkgconfig)
  if(NOT EXISTS ${WORK_DIR}/cmake-build/redis_consumer)
    message(FATAL_ERROR "find_package(kelvorin) gave no kelvorin::redis target")
  endif()
  run(${WORK_DIR}/cmake-build/redis_consumer)
endif()
