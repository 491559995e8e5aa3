// SPDX-License-Identifier: MIT
// Shell-command transport: running a command with its standard output read
// back (spawn_capture), the built-in curl commands, and running a command
// template from the environment (read and rendered by shell_template.cpp).
// The exported fronts live with the other transports in oauth_http.cpp.
#include "shell_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "handles.h"
#include "text.h"
#include "xmalloc.h"

extern char **environ;

namespace {

constexpr const char kUserAgent[] = "kelvorin-agent/1.0.1";

void append_byte(TextBuilder *out, char ch) { text_append(out, &ch, 1); }

// An empty text, never null.
TextBuilder empty_text() {
  TextBuilder out{nullptr, 0, 0};
  text_append(&out, "", 0);
  return out;
}

// ---------------------------------------------------------------------------
// Running a command
// ---------------------------------------------------------------------------

// Bytes the library writes to one descriptor of the child, from memory the
// caller keeps alive for the run.
struct ChildInput {
  int child_fd;
  const char *data;
  size_t size;
};

struct SpawnPlan {
  const char *program;  // a path, or a name looked up on PATH when search
  bool search;
  char *const *argv;
  char *const *envp;
  const ChildInput *inputs;
  size_t input_count;
  long deadline_seconds;  // 0: wait as long as the command runs
};

struct SpawnOutcome {
  bool started;
  bool timed_out;
  int status;  // as waitpid reports it
};

constexpr size_t kMaxInputs = 2;

void close_fd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// A pipe whose two ends are close-on-exec and numbered 10 or more, so that
// they never stand where the child's descriptors are placed (0 to 4) and no
// other child started meanwhile on another thread inherits them.
bool private_pipe(int ends[2]) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ends[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    close(raw[i]);
  }
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  close_fd(&ends[0]);
  close_fd(&ends[1]);
  return false;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the child; with a deadline, ends its process group when the
// deadline passes first. Returns false when it had to be ended.
bool reap(pid_t pid, long long deadline, int *status) {
  for (;;) {
    pid_t got = waitpid(pid, status, deadline ? WNOHANG : 0);
    if (got == pid) return true;
    // ECHILD: the caller ignores SIGCHLD and the status is gone; the run
    // counts as finished, as the output says all there is to know.
    if (got < 0 && errno != EINTR) return true;
    if (got == 0) {
      if (now_ms() >= deadline) {
        kill(-pid, SIGKILL);
        while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
        }
        return false;
      }
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

// Feeds the inputs and reads the child's standard output until both are done
// or the deadline passes; each descriptor is closed (and set to -1) once it
// is done with. Returns false on the deadline.
bool exchange(int *out_fd, int in_fds[], const ChildInput *inputs, size_t count, long long deadline,
              TextBuilder *output) {
  size_t sent[kMaxInputs] = {0, 0};
  for (size_t i = 0; i < count; ++i) {
    if (inputs[i].size == 0) close_fd(&in_fds[i]);
    else fcntl(in_fds[i], F_SETFL, fcntl(in_fds[i], F_GETFL) | O_NONBLOCK);
  }
  char chunk[65536];
  for (;;) {
    struct pollfd polls[kMaxInputs + 1];
    size_t owner[kMaxInputs + 1];
    nfds_t n = 0;
    if (*out_fd >= 0) {
      polls[n] = {*out_fd, POLLIN, 0};
      owner[n++] = kMaxInputs;
    }
    for (size_t i = 0; i < count; ++i)
      if (in_fds[i] >= 0) {
        polls[n] = {in_fds[i], POLLOUT, 0};
        owner[n++] = i;
      }
    if (n == 0) return true;
    int wait_ms = -1;
    if (deadline) {
      long long left = deadline - now_ms();
      if (left <= 0) return false;
      wait_ms = left > 60000 ? 60000 : static_cast<int>(left);
    }
    int ready = poll(polls, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;  // nothing more can be exchanged; the exit status tells
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!polls[k].revents) continue;
      if (owner[k] == kMaxInputs) {
        ssize_t got = read(*out_fd, chunk, sizeof chunk);
        if (got > 0) text_append(output, chunk, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(out_fd);
        continue;
      }
      size_t i = owner[k];
      ssize_t put = write(in_fds[i], inputs[i].data + sent[i], inputs[i].size - sent[i]);
      if (put > 0) sent[i] += static_cast<size_t>(put);
      // A child that stops reading early (curl that could not connect) ends
      // the input; what it printed and its exit status still count.
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || sent[i] == inputs[i].size)
        close_fd(&in_fds[i]);
    }
  }
}

// Starts the plan's program with the inputs on pipes at their descriptors,
// its standard output on a pipe, standard error and (unless an input takes
// it) standard input shared with the caller, and no other descriptor. Returns
// everything it printed as a new text, or null when it did not start.
char *spawn_capture(const SpawnPlan *plan, SpawnOutcome *outcome) {
  *outcome = SpawnOutcome{false, false, 0};
  if (plan->input_count > kMaxInputs) return nullptr;
  int out_pipe[2] = {-1, -1};
  int in_pipes[kMaxInputs][2] = {{-1, -1}, {-1, -1}};
  bool piped = private_pipe(out_pipe);
  for (size_t i = 0; piped && i < plan->input_count; ++i) piped = private_pipe(in_pipes[i]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  int highest = STDERR_FILENO;
  for (size_t i = 0; piped && i < plan->input_count; ++i) {
    posix_spawn_file_actions_adddup2(&actions, in_pipes[i][0], plan->inputs[i].child_fd);
    if (plan->inputs[i].child_fd > highest) highest = plan->inputs[i].child_fd;
  }
  if (piped) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // Sockets of concurrent libcurl transfers and whatever else the caller
  // left inheritable stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  if (plan->deadline_seconds > 0) {
    // A group of its own, so that a command past its deadline is ended with
    // every process it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  int rc = -1;
  if (piped) {
    rc = plan->search
             ? posix_spawnp(&pid, plan->program, &actions, &attributes, plan->argv, plan->envp)
             : posix_spawn(&pid, plan->program, &actions, &attributes, plan->argv, plan->envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd(&out_pipe[1]);
  int in_fds[kMaxInputs] = {-1, -1};
  for (size_t i = 0; i < kMaxInputs; ++i) {
    close_fd(&in_pipes[i][0]);
    in_fds[i] = in_pipes[i][1];
  }
  if (rc != 0) {
    close_fd(&out_pipe[0]);
    for (int &fd : in_fds) close_fd(&fd);
    return nullptr;
  }
  outcome->started = true;

  long long deadline = plan->deadline_seconds > 0 ? now_ms() + plan->deadline_seconds * 1000LL : 0;
  // A write to a child that has gone raises SIGPIPE, which would end the
  // caller's process: hold it back on this thread and drop the one we cause.
  sigset_t pipe_signal, previous, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);

  TextBuilder output = empty_text();
  bool in_time = exchange(&out_pipe[0], in_fds, plan->inputs, plan->input_count, deadline, &output);
  close_fd(&out_pipe[0]);
  for (int &fd : in_fds) close_fd(&fd);
  if (!in_time) kill(-pid, SIGKILL);
  if (!reap(pid, in_time ? deadline : 0, &outcome->status)) in_time = false;
  outcome->timed_out = !in_time;

  if (!was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return output.text;
}

// ---------------------------------------------------------------------------
// The built-in curl commands
// ---------------------------------------------------------------------------

// In a curl config a quoted value ends at '"' and reads backslash escapes;
// a line break would end the line.
void append_config_value(TextBuilder *out, const char *value) {
  append_byte(out, '"');
  for (const char *p = value; *p; ++p) {
    switch (*p) {
      case '"': text_append_cstr(out, "\\\""); break;
      case '\\': text_append_cstr(out, "\\\\"); break;
      case '\n': text_append_cstr(out, "\\n"); break;
      case '\r': text_append_cstr(out, "\\r"); break;
      case '\t': text_append_cstr(out, "\\t"); break;
      case '\v': text_append_cstr(out, "\\v"); break;
      default: append_byte(out, *p);
    }
  }
  append_byte(out, '"');
}

bool is_tool_only_variable(const char *entry) {
  // The curl tool, not libcurl, reads these: they would let the
  // environment choose other trusted certificates than the libcurl
  // transport uses.
  static const char *const kNames[] = {"CURL_CA_BUNDLE=", "SSL_CERT_FILE=", "SSL_CERT_DIR="};
  for (const char *name : kNames)
    if (strncmp(entry, name, strlen(name)) == 0) return true;
  return false;
}

// The caller's environment without the variables above; the block holds
// pointers into environ and is released with free.
char **curl_environment() {
  size_t count = 0;
  while (environ && environ[count]) ++count;
  char **env = static_cast<char **>(xmalloc((count + 1) * sizeof(char *)));
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i)
    if (!is_tool_only_variable(environ[i])) env[kept++] = environ[i];
  env[kept] = nullptr;
  return env;
}

bool exited_cleanly(const SpawnOutcome &outcome) {
  return outcome.started && !outcome.timed_out && WIFEXITED(outcome.status) &&
         WEXITSTATUS(outcome.status) == 0;
}

// curl without a shell: -q first (no .curlrc), -g (no URL globbing), the URL
// in a config on a pipe, the body raw on standard input. Its argument vector
// holds no value, so nothing in a URL or body can be read as an option or a
// file name, and no secret shows in the process list.
char *builtin_send(const char *url, const char *body, const ShellLimits *limits) {
  TextBuilder config = empty_text();
  text_append_cstr(&config, "url = ");
  append_config_value(&config, url);
  append_byte(&config, '\n');

  char max_time[24], connect_timeout[24];
  const char *argv[24];
  size_t argc = 0;
  // Only http and https, for the request and every redirect, as the libcurl
  // transport: file://, dict://, gopher:// and the rest would read local
  // files or send raw bytes to any port.
  for (const char *word : {"curl", "-q", "-g", "-s", "-A", kUserAgent, "--proto", "=http,https",
                           "--proto-redir", "=http,https"})
    argv[argc++] = word;
  if (limits->max_time > 0) {
    snprintf(max_time, sizeof max_time, "%ld", limits->max_time);
    argv[argc++] = "--max-time";
    argv[argc++] = max_time;
  }
  if (limits->connect_timeout > 0) {
    snprintf(connect_timeout, sizeof connect_timeout, "%ld", limits->connect_timeout);
    argv[argc++] = "--connect-timeout";
    argv[argc++] = connect_timeout;
  }
  ChildInput inputs[2];
  size_t input_count = 0;
  if (body) {
    argv[argc++] = "-K";
    argv[argc++] = "/dev/fd/3";
    argv[argc++] = "--data-binary";
    argv[argc++] = "@-";
    inputs[input_count++] = ChildInput{3, config.text, config.length};
    inputs[input_count++] = ChildInput{STDIN_FILENO, body, strlen(body)};
  } else {
    argv[argc++] = "-K";
    argv[argc++] = "-";
    inputs[input_count++] = ChildInput{STDIN_FILENO, config.text, config.length};
  }
  argv[argc] = nullptr;

  std::unique_ptr<char *, Release<free_block>> env(curl_environment());
  // curl keeps its own --max-time; the library's deadline, a little later,
  // only guards against a curl that does not.
  long deadline = limits->max_time > 0 ? limits->max_time + 2 : 0;
  SpawnPlan plan{"curl",      true,    const_cast<char *const *>(argv), env.get(), inputs,
                 input_count, deadline};
  SpawnOutcome outcome;
  char *output = spawn_capture(&plan, &outcome);
  // The URL may carry a PLAINTEXT signature, that is the secrets.
  text_release(&config);
  if (!exited_cleanly(outcome)) {
    free(output);
    return nullptr;
  }
  return output;
}

void print_invalid_command(const char *variable) {
  fprintf(stderr, "\nkelvorin: invalid HTTP command. set the '%s' environment variable.\n\n",
          variable);
}

char *template_send(const char *command_template, const char *url, const char *body,
                    const ShellLimits *limits, const char *variable) {
  HeapText script(ShellTemplateScript(command_template, body != nullptr));
  if (!script) {
    print_invalid_command(variable);
    return nullptr;
  }
  const char *argv[] = {"sh", "-c", script.get(), nullptr};
  ChildInput inputs[2] = {{3, url, strlen(url)}, {4, body, body ? strlen(body) : 0}};
  SpawnPlan plan{"/bin/sh",
                 false,
                 const_cast<char *const *>(argv),
                 environ,
                 inputs,
                 body ? 2u : 1u,
                 limits->max_time > 0 ? limits->max_time : 0};
  SpawnOutcome outcome;
  char *output = spawn_capture(&plan, &outcome);
  // The exit status of a template's command is not looked at; one that had
  // to be ended gave no reply.
  if (outcome.timed_out) {
    free(output);
    return nullptr;
  }
  return output;
}

}  // namespace

char *shell_capture(const char *command) {
  if (!command) return nullptr;
  const char *argv[] = {"sh", "-c", command, nullptr};
  SpawnPlan plan{"/bin/sh", false, const_cast<char *const *>(argv), environ, nullptr, 0, 0};
  SpawnOutcome outcome;
  return spawn_capture(&plan, &outcome);
}

char *shell_send(const char *variable, const char *url, const char *body,
                 const ShellLimits *limits) {
  if (!url) return nullptr;
  // Every URL begins with its scheme; anything else ("-K...", "@file", a
  // blank) is no URL and could only be misread.
  if (!((*url >= 'a' && *url <= 'z') || (*url >= 'A' && *url <= 'Z'))) return nullptr;
  const char *from_env = getenv(variable);
  if (!from_env) {
    // curl would refuse another scheme too (--proto), but only after it
    // started; without a scheme it would guess one from the host name.
    if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0)
      return nullptr;
    return builtin_send(url, body, limits);
  }
  HeapText command_template(xstrdup(from_env));
  return template_send(command_template.get(), url, body, limits, variable);
}
