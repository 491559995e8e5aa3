// SPDX-License-Identifier: MIT
//
// kelvorin: sign and send OAuth 1.0 requests from the shell.
//
// A thin layer over the library's exported functions. This file reads the
// command line, answers --help and --version, and hands the request to the
// command that does it.
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using namespace cli;

int run(int argc, char **argv) {
  Options o;
  std::memset(&o, 0, sizeof o);
  int status = parse_args(argc, argv, &o);
  if (status != EXIT_OK) return status;

  if (given(&o, OPT_VERSION)) {
    print_version();
    return EXIT_OK;
  }
  if (o.command_word == nullptr) {
    if (given(&o, OPT_HELP)) {
      print_help(CMD_NONE);
      return EXIT_OK;
    }
    return fail(EXIT_USAGE, "missing command (see kelvorin --help)");
  }
  status = resolve_command(&o);
  if (status != EXIT_OK) return status;
  if (o.command == CMD_HELP) {
    Options topic;
    std::memset(&topic, 0, sizeof topic);
    topic.command_word = o.argument;
    if (o.argument != nullptr && resolve_command(&topic) != EXIT_OK) return EXIT_USAGE;
    print_help(topic.command);
    return EXIT_OK;
  }
  if (given(&o, OPT_HELP)) {
    print_help(o.command);
    return EXIT_OK;
  }
  status = check_options(&o);
  if (status != EXIT_OK) return status;

  if (o.command == CMD_BODY_HASH) return run_body_hash(&o);

  Credentials c;
  std::memset(&c, 0, sizeof c);
  status = load_credentials(&o, &c);
  if (status == EXIT_OK) {
    if (o.command == CMD_SIGN) status = run_sign(&o, &c, false);
    else if (o.command == CMD_HEADER) status = run_sign(&o, &c, true);
    else if (o.command == CMD_VERIFY) status = run_verify(&o, &c);
    else status = run_send(&o, &c);
  }
  release_credentials(&c);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  int status = run(argc, argv);
  if (std::fflush(stdout) != 0 && status == EXIT_OK)
    status = fail(EXIT_REQUEST, "cannot write the output: %s", std::strerror(errno));
  return status;
}
