# SPDX-License-Identifier: MIT
# Manual pages: every exported name has one (always checked, from the
# sources); the built pages render without a warning and resolve through
# man (when scdoc built them); kelvorin(1) describes what --help lists.
add_test(NAME man_pages_cover_exports
  COMMAND ${CMAKE_COMMAND} -DEXPORTS=${PROJECT_SOURCE_DIR}/src/exports.txt
          -DMAN_DIR=${PROJECT_SOURCE_DIR}/man
          -P ${CMAKE_CURRENT_SOURCE_DIR}/man/check_names.cmake)

if(KELVORIN_MAN_PAGES)
  add_test(NAME man_pages_render
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/man/render.sh ${KELVORIN_MAN_DIR}
            ${PROJECT_SOURCE_DIR}/src/exports.txt)
else()
  add_test(NAME man_pages_render
    COMMAND ${CMAKE_COMMAND} -E echo "scdoc is not installed: the pages were not built")
  set_tests_properties(man_pages_render PROPERTIES DISABLED ON)
endif()

if(TARGET kelvorin_cli)
  add_test(NAME man_page_of_the_tool
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/man/tool_page.sh $<TARGET_FILE:kelvorin_cli>
            ${PROJECT_SOURCE_DIR}/man/kelvorin.1.scd)
  # The package descriptions, kelvorin.pc, the README and NEWS against the
  # program.
  add_test(NAME texts_match_the_program
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/docs/texts.sh $<TARGET_FILE:kelvorin_cli>
            ${PROJECT_SOURCE_DIR})
  # One table of cases for each shell's completion (the shell must be there:
  # scripts/setup --test installs zsh and fish).
  foreach(shell bash zsh fish)
    add_test(NAME ${shell}_completion
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/completion/completion.sh $<TARGET_FILE:kelvorin_cli>
              ${PROJECT_SOURCE_DIR}/tools/kelvorin.${shell}-completion ${shell})
  endforeach()
endif()
