/* SPDX-License-Identifier: MIT */
/* Private to the library: the process machinery and the command templates
 * behind oauth_exec_shell, oauth_exec_get and oauth_exec_post.
 *
 * The built-in commands run curl without a shell; URL and body reach it on
 * pipes (a curl config and the raw body), never in an argument vector. A
 * template from OAUTH_HTTP_CMD / OAUTH_HTTP_GET_CMD runs through /bin/sh, with
 * each marker turned into a quoted reference to a shell variable that holds
 * the value; the value itself is read from a pipe and never becomes part of
 * the command text, and templates that break the rule of shell_template.h
 * are refused. */
#ifndef KELVORIN_SHELL_TRANSPORT_H
#define KELVORIN_SHELL_TRANSPORT_H

#include "shell_template.h"

/* Limits of one request, in whole seconds (transport_timeouts(): 300 and 30
 * unless the environment sets them); 0 or less means none. */
struct ShellLimits {
  long max_time;
  long connect_timeout;
};

/* oauth_exec_shell: runs command through /bin/sh and returns its standard
 * output as a new text, or null when it cannot be started. */
char *shell_capture(const char *command);

/* oauth_exec_get (body null) and oauth_exec_post: sends url (and body)
 * through the template in the environment variable named variable, or
 * through the built-in curl command when it is unset. Returns the reply as a
 * new text, or null: a URL that does not begin with a letter (for the
 * built-in command: one that is not http:// or https://), an invalid
 * template (the message naming variable goes to standard error), a command
 * that cannot start or outlives limits->max_time, or a built-in curl that
 * fails. */
char *shell_send(const char *variable, const char *url, const char *body,
                 const ShellLimits *limits);

#endif
