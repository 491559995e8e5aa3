# SPDX-License-Identifier: MIT
# Debian packages through CPack's DEB generator, one per install component:
#   libkelvorin1     runtime      the shared library
#   libkelvorin-dev  development  header, .so link, pkg-config, CMake
#                                 package, man 3 pages, examples
#   kelvorin         tool         the command, its man page, bash completion
#   libkelvorin-redis1    redis_runtime      the Redis nonce store library
#   libkelvorin-redis-dev redis_development  its headers, .so link,
#                                            pkg-config, CMake targets, man page
# scripts/package configures a tree for /usr with KELVORIN_PACKAGE_DEB=ON and
# runs cpack in it.
option(KELVORIN_PACKAGE_DEB "Install the Debian copyright and changelog files of each package" OFF)

set(KELVORIN_DEB_RELEASE 1)
set(KELVORIN_DEB_MAINTAINER "kelvorin developers <kelvorin-devel@example.org>")
set(KELVORIN_DEB_PACKAGES runtime:libkelvorin1 development:libkelvorin-dev tool:kelvorin)
if(KELVORIN_BUILD_REDIS)
  list(APPEND KELVORIN_DEB_PACKAGES redis_runtime:libkelvorin-redis1
    redis_development:libkelvorin-redis-dev)
endif()

if(KELVORIN_PACKAGE_DEB)
  find_program(GZIP gzip REQUIRED)
  # The date of the changelog entry.
  kelvorin_source_epoch(deb_epoch)
  set(ENV{SOURCE_DATE_EPOCH} ${deb_epoch})
  string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})

  foreach(entry IN LISTS KELVORIN_DEB_PACKAGES)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 component)
    list(GET entry 1 package)
    set(doc ${PROJECT_BINARY_DIR}/deb-doc/${package})
    file(MAKE_DIRECTORY ${doc})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${doc}/copyright COPYONLY)
    file(WRITE ${doc}/changelog.Debian
      "${package} (${PROJECT_VERSION}-${KELVORIN_DEB_RELEASE}) unstable; urgency=medium\n\n"
      "  * Release ${PROJECT_VERSION}.\n\n"
      " -- ${KELVORIN_DEB_MAINTAINER}  ${deb_date}\n")
    execute_process(COMMAND ${GZIP} -9nf ${doc}/changelog.Debian)
    install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvorin)
set(CPACK_PACKAGE_VENDOR "the kelvorin developers")
set(CPACK_PACKAGE_CONTACT ${KELVORIN_DEB_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL runtime development tool)
if(KELVORIN_BUILD_REDIS)
  list(APPEND CPACK_COMPONENTS_ALL redis_runtime redis_development)
endif()
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KELVORIN_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVORIN_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelvorin.example.org/")
# Dependencies from the ELF files (dpkg-shlibdeps), between the packages from
# the components, and a shlibs file (with its ldconfig trigger) for the
# library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The command links the library of this build: dpkg-shlibdeps finds it here;
# the kelvorin package depends on libkelvorin1 through its component.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/src/redis)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkelvorin1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader cache is refreshed by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "OAuth 1.0 request signing library\nkelvorin signs HTTP requests with OAuth 1.0 (RFC 5849: HMAC-SHA1,\nRSA-SHA1 and PLAINTEXT) and, if asked, sends them through libcurl. It\nis written in C++ behind a plain C interface.\n.\nThis package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkelvorin-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
# pkg-config resolves the private requirements of kelvorin.pc even for
# shared linking, so their .pc files must be there.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev, libcurl4-openssl-dev | libcurl-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "OAuth 1.0 request signing library (development files)\nkelvorin signs HTTP requests with OAuth 1.0 (RFC 5849: HMAC-SHA1,\nRSA-SHA1 and PLAINTEXT) and, if asked, sends them through libcurl.\n.\nThis package holds the header, the pkg-config file, the CMake package,\nthe manual pages of the functions and example programs.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kelvorin)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION web)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
if(KELVORIN_BUILD_REDIS)
  # kelvorin verify and gateway --nonce-store redis://
  list(APPEND CPACK_COMPONENT_TOOL_DEPENDS redis_runtime)
endif()
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "sign and send OAuth 1.0 requests from the shell\nThe kelvorin command signs HTTP requests with OAuth 1.0 (HMAC-SHA1,\nRSA-SHA1, PLAINTEXT), prints signed URLs, bodies and Authorization\nheaders, and sends signed GET and POST requests.")

# The Redis store: its stores are checked and freed by libkelvorin through a
# layout the two libraries share, so it depends on the libkelvorin1 of the
# same version (through its component).
set(CPACK_DEBIAN_REDIS_RUNTIME_PACKAGE_NAME libkelvorin-redis1)
set(CPACK_DEBIAN_REDIS_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_REDIS_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_COMPONENT_REDIS_RUNTIME_DEPENDS runtime)
set(CPACK_COMPONENT_REDIS_RUNTIME_DESCRIPTION
  "OAuth 1.0 replay protection on Redis for kelvorin\nA nonce store for kelvorin's OAuth 1.0 verifier that lives on a Redis\nserver, so that several servers refuse a request replayed from one to\nanother. Each check is one SET NX EX command; any failure fails closed.\n.\nThis package holds the shared library.")

set(CPACK_DEBIAN_REDIS_DEVELOPMENT_PACKAGE_NAME libkelvorin-redis-dev)
set(CPACK_DEBIAN_REDIS_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_REDIS_DEVELOPMENT_DEPENDS redis_runtime development)
# For the private requirements of kelvorin-redis.pc.
set(CPACK_DEBIAN_REDIS_DEVELOPMENT_PACKAGE_DEPENDS "libhiredis-dev, libssl-dev")
set(CPACK_COMPONENT_REDIS_DEVELOPMENT_DESCRIPTION
  "OAuth 1.0 replay protection on Redis for kelvorin (development files)\nA nonce store for kelvorin's OAuth 1.0 verifier that lives on a Redis\nserver, so that several servers refuse a request replayed from one to\nanother.\n.\nThis package holds the headers, the pkg-config file, the CMake targets\nand the manual page.")

include(CPack)
