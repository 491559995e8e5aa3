/* SPDX-License-Identifier: MIT */
/* Compiled, never run: each call below must draw the warning that
 * check_attributes.cmake looks for. */
#include <kelvorin.h>

#include <stdlib.h>

void uses_the_historic_names(char ***params) {
  (void)oauth_split_post_paramters("http://h/?a=1", params, 0);
  (void)oauth_time_indepenent_equals_n("a", "a", 1, 1);
  (void)oauth_time_indepenent_equals("a", "a");
}

void drops_a_new_text(void) { oauth_url_escape("a b"); }
