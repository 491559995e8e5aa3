// SPDX-License-Identifier: MIT
//
// kelvorin: sign and send OAuth 1.0 requests from the shell.
//
// A thin layer over the library's exported functions. This file reads the
// command line, answers --help and --version, and hands the request to the
// command that does it.
#include "cli.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using namespace cli;

int run(int argc, char **argv) {
  Options o;
  std::memset(&o, 0, sizeof o);
  int status = parse_args(argc, argv, &o);
  if (status != kExitOk) return status;

  if (given(&o, kOptionVersion)) {
    print_version();
    return kExitOk;
  }
  if (o.command_word == nullptr) {
    if (given(&o, kOptionHelp)) {
      print_help(kCommandNone);
      return kExitOk;
    }
    return fail(kExitUsage, "missing command (see kelvorin --help)");
  }
  status = resolve_command(&o);
  if (status != kExitOk) return status;
  if (o.command == kCommandHelp) {
    Options topic;
    std::memset(&topic, 0, sizeof topic);
    for (int i = 0; i < o.operand_count; ++i) topic.words[topic.word_count++] = o.operands[i];
    if (topic.word_count > 0 && resolve_command(&topic) != kExitOk) return kExitUsage;
    print_help(topic.command);
    return kExitOk;
  }
  if (given(&o, kOptionHelp)) {
    print_help(o.command);
    return kExitOk;
  }
  status = check_options(&o);
  if (status != kExitOk) return status;

  if (o.command == kCommandBodyHash) return run_body_hash(&o);
  if (o.command == kCommandAuthorize) return run_authorize(&o);

  Credentials c;
  std::memset(&c, 0, sizeof c);
  status = load_credentials(&o, &c);
  if (status == kExitOk) {
    if (o.command == kCommandSign) status = run_sign(&o, &c, false);
    else if (o.command == kCommandHeader) status = run_sign(&o, &c, true);
    else if (o.command == kCommandVerify) status = run_verify(&o, &c);
    else if (o.command == kCommandTokenRequest || o.command == kCommandTokenAccess)
      status = run_token(&o, &c);
    else if (o.command == kCommandRequest) status = run_request(&o, &c);
    else if (o.command == kCommandBatch) status = run_batch(&o, &c);
    else status = run_send(&o, &c);
  }
  release_credentials(&c);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // Before any secret is read: no core file, and no other process of the
  // user attaching to read the memory that holds the secrets.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  int status = run(argc, argv);
  if (std::fflush(stdout) != 0 && status == kExitOk)
    status = fail(kExitRequest, "cannot write the output: %s", std::strerror(errno));
  return status;
}
