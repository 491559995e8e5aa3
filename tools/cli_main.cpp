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

// What runs each command: with the credentials of the command line, or
// (run_plain) without any.
struct Runner {
  Command command;
  int (*run)(const Options *, const Credentials *);
  int (*run_plain)(const Options *);
};

const Runner kRunners[] = {
    {kCommandSign, run_sign, nullptr},
    {kCommandHeader, run_header, nullptr},
    {kCommandGet, run_request, nullptr},
    {kCommandPost, run_request, nullptr},
    {kCommandRequest, run_request, nullptr},
    {kCommandTokenRequest, run_token, nullptr},
    {kCommandTokenAccess, run_token, nullptr},
    {kCommandVerify, run_verify, nullptr},
    {kCommandBodyHash, nullptr, run_body_hash},
    {kCommandAuthorize, nullptr, run_authorize},
    {kCommandGateway, nullptr, run_gateway},
    {kCommandBatch, run_batch, nullptr},
};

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
  // -s: no message for a failed request, unless -S asks for it.
  set_quiet(given(&o, kOptionSilent) && !given(&o, kOptionShowError));

  for (const Runner &r : kRunners) {
    if (r.command != o.command) continue;
    if (r.run_plain != nullptr) return r.run_plain(&o);
    Credentials c;
    std::memset(&c, 0, sizeof c);
    status = load_credentials(&o, &c);
    if (status == kExitOk) status = r.run(&o, &c);
    release_credentials(&c);
    return status;
  }
  return fail(kExitUsage, "unknown command '%s' (see kelvorin --help)", o.command_word);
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
