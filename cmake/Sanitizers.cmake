# SPDX-License-Identifier: MIT
# KELVORIN_SANITIZE builds the library, the tests and the tools with
# AddressSanitizer and UndefinedBehaviorSanitizer; any report stops the run.
if(KELVORIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
