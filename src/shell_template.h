/* SPDX-License-Identifier: MIT */
/* Private to the library: the command templates of OAUTH_HTTP_CMD and
 * OAUTH_HTTP_GET_CMD, read as the shell will read them, and the script that
 * runs an accepted one.
 *
 * The rule a template keeps: a marker ("%u", "%p") stands only in an
 * argument of a command whose name is a literal word. Never in a command
 * name, an assignment or a redirection, nor in anything the shell reads
 * again as code ($(...), backticks, eval, sh -c) or that later becomes one
 * of those: command names, redirection targets and assignments hold no
 * expansion at all, and the commands that turn data into code or variables
 * (eval, ., trap, read, export, a shell reading standard input, ...) are
 * refused or take only literal words. A wrapper that runs its arguments as a
 * command (env, timeout, nice, xargs, sudo, the shells with -c, ...) puts the
 * word where its command stands, after its options and operands, under the
 * same rule; a shell given a script file (sh FILE ARGS) takes ARGS as
 * arguments. A marker becomes a quoted reference to a shell variable that
 * holds the value, so the shell expands it to exactly the value. */
#ifndef KELVORIN_SHELL_TEMPLATE_H
#define KELVORIN_SHELL_TEMPLATE_H

/* The shell script that runs a user template: a preamble that reads the URL
 * from descriptor 3 (and, for a POST, the body from descriptor 4) into shell
 * variables, then the template with its first "%u" (and first "%p") replaced
 * by quoted references to them. Returns a new text, or null when a marker is
 * missing or the template breaks the rule above (nothing printed here). */
char *ShellTemplateScript(const char *command_template, bool post);

#endif
