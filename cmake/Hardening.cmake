# SPDX-License-Identifier: MIT
# The hardening Debian builds its packages with, for the library and the
# kelvorin command: stack protector, fortified libc calls (which need an
# optimised build, so only there) and a read-only relocation table bound at
# load time. Targets link kelvorin_hardening to get them.
option(KELVORIN_HARDEN "Build the library and the kelvorin command with hardening flags" ON)

add_library(kelvorin_hardening INTERFACE)
if(KELVORIN_HARDEN)
  target_compile_options(kelvorin_hardening INTERFACE
    -fstack-protector-strong
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  target_link_options(kelvorin_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()
