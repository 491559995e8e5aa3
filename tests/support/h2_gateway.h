// SPDX-License-Identifier: MIT
// Test support: the local provider (tests/support/oauth_provider.py) behind
// a real nginx that speaks HTTP/2 over TLS on 127.0.0.1, with a self-signed
// certificate made at run time, all in a private temporary directory.
// nginx passes every request on to the provider with the Host the client
// addressed and X-Forwarded-Proto: https, so that the provider checks each
// signature over the https URL the client signed, and refuses a nonce it
// has seen. Header-only; the children get default signal dispositions and
// an empty signal mask (children.h), and every wait is bounded.
#ifndef KELVORIN_TESTS_H2_GATEWAY_H
#define KELVORIN_TESTS_H2_GATEWAY_H

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/provider.h"
#include "children.h"
#include "ports.h"

extern char **environ;

namespace h2 {

// The provider's one consumer and token (see oauth_provider.py).
constexpr const char *kConsumerKey = e2e::CONSUMER_KEY;
constexpr const char *kConsumerSecret = e2e::CONSUMER_SECRET;
constexpr const char *kToken = e2e::TOKEN;
constexpr const char *kTokenSecret = e2e::TOKEN_SECRET;

using Clock = std::chrono::steady_clock;

// Starts argv with its standard input from in_fd (or /dev/null when -1)
// and its output to out_fd (or the log file); SIG_DFL for every signal and
// an empty mask, whatever the test process has.
inline pid_t spawn(const std::vector<std::string> &argv, int in_fd, int out_fd,
                   const std::string &log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  children::SpawnSignals signals;
  std::vector<std::string> copy = argv;
  std::vector<char *> cargv;
  for (std::string &a : copy) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], &actions, &signals.attr, cargv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// SIGTERM, then SIGKILL after five seconds (a failure that says so).
inline void stop(pid_t *pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status = 0;
  EXPECT_TRUE(children::wait_child(*pid, &status, 5000));
  *pid = -1;
}

inline bool can_connect(int port) {
  const int fd = ports::connect_loopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

inline std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The exit status of pid, waited for at most seconds; -1 when it did not
// exit normally or had to be killed.
inline int wait_exit(pid_t pid, int seconds) {
  int status = 0;
  if (!children::wait_child(pid, &status, seconds * 1000L)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Gateway {
  std::string dir;
  std::string cert;  // the server's certificate: the CA file of the clients
  std::string key_pem;  // the provider's RSA test key (private), for RSA methods
  std::string base;     // "https://127.0.0.1:PORT" (HTTP/2)
  std::string h1_base;  // "https://127.0.0.1:PORT" (HTTP/1.1 only)
  int port = 0;
  pid_t provider = -1;
  pid_t nginx = -1;
  int provider_stdin = -1;
  std::string error;

  // timestamp_lifetime: the provider's window for timestamps, in seconds.
  bool start(int timestamp_lifetime) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvorin-h2.XXXXXX";
    if (!mkdtemp(&pattern[0])) return fail("mkdtemp failed");
    dir = pattern;
    std::string log = dir + "/log";
    cert = dir + "/cert.pem";
    std::string key = dir + "/key.pem";
    pid_t gen = spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                       "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                       "-keyout", key, "-out", cert},
                      -1, -1, log);
    if (gen < 0 || wait_exit(gen, 60) != 0) return fail("openssl failed: " + read_text(log));
    key_pem = read_text(key);

    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe failed");
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
      close(in_pipe[0]);
      close(in_pipe[1]);
      return fail("pipe failed");
    }
    provider = spawn({"/usr/bin/python3", std::string(KELVORIN_SOURCE_DIR) +
                                              "/tests/support/oauth_provider.py",
                      "--rsa-cert", cert, "--exit-on-stdin-eof", "--lifetime", "600",
                      "--timestamp-lifetime", std::to_string(timestamp_lifetime)},
                     in_pipe[0], out_pipe[1], log);
    close(in_pipe[0]);
    close(out_pipe[1]);
    provider_stdin = in_pipe[1];
    const std::string line = provider > 0 ? children::read_first_line(out_pipe[0], 30000) : "";
    close(out_pipe[0]);
    int provider_port = std::atoi(line.c_str());
    if (provider_port <= 0) return fail("the provider did not start: " + read_text(log));

    port = ports::free_loopback_port();
    int h1_port = ports::free_loopback_port();
    while (h1_port == port) h1_port = ports::free_loopback_port();
    std::filesystem::create_directories(dir + "/temp");
    // Files nginx serves itself, unsigned: /static/binary is not UTF-8.
    std::filesystem::create_directories(dir + "/www/static");
    std::ofstream(dir + "/www/static/binary", std::ios::binary).write("\xff\xfe\x00\x80ok", 6);
    std::string proxy = "    location /static/ {\n"
                        "      root " + dir + "/www;\n"
                        "    }\n"
                        "    location / {\n"
                        "      proxy_pass http://127.0.0.1:" + std::to_string(provider_port) + ";\n"
                        "      proxy_set_header Host $host:$server_port;\n"
                        "      proxy_set_header X-Forwarded-Proto https;\n"
                        "      proxy_read_timeout 30s;\n"
                        "    }\n";
    std::ofstream conf(dir + "/nginx.conf");
    conf << "daemon off;\nmaster_process on;\nworker_processes 2;\npid " << dir
         << "/nginx.pid;\nerror_log " << dir << "/error.log warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         // Which connection served each request: the tests count them.
         << "  log_format conn '$connection $request_uri';\n"
         << "  access_log " << dir << "/access.log conn;\n"
         << "  client_body_temp_path " << dir << "/temp/body;\n"
         << "  proxy_temp_path " << dir << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/temp/scgi;\n"
         << "  keepalive_requests 100000;\n"
         << "  ssl_certificate " << cert << ";\n  ssl_certificate_key " << key << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n" << proxy << "  }\n"
         << "  server {\n    listen 127.0.0.1:" << h1_port << " ssl;\n" << proxy << "  }\n"
         << "}\n";
    conf.close();
    // nginx's workers may run as another user: they read these files.
    for (const std::string &d : {dir, dir + "/www", dir + "/www/static"})
      std::filesystem::permissions(d, std::filesystem::perms::owner_all |
                                          std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    std::filesystem::permissions(dir + "/www/static/binary", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write |
                                                                 std::filesystem::perms::others_read);
    const char *nginx_path = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    nginx = spawn({nginx_path, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"}, -1,
                  -1, log);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!(can_connect(port) && can_connect(h1_port)) && Clock::now() < deadline) {
      int status = 0;
      if (nginx < 0 || waitpid(nginx, &status, WNOHANG) != 0) {
        nginx = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (nginx < 0 || !can_connect(port))
      return fail("nginx did not start: " + read_text(dir + "/error.log") + read_text(log));
    base = "https://127.0.0.1:" + std::to_string(port);
    h1_base = "https://127.0.0.1:" + std::to_string(h1_port);
    return true;
  }

  // The connections (nginx's serial numbers) that served the requests
  // whose URI starts with prefix, one entry per distinct connection.
  std::vector<std::string> connections_for(const std::string &prefix) const {
    std::istringstream log(read_text(dir + "/access.log"));
    std::vector<std::string> seen;
    std::string connection, uri;
    while (log >> connection >> uri) {
      if (uri.compare(0, prefix.size(), prefix) != 0) continue;
      bool known = false;
      for (const std::string &c : seen) known = known || c == connection;
      if (!known) seen.push_back(connection);
    }
    return seen;
  }

  void shut() {
    stop(&nginx);
    if (provider_stdin >= 0) close(provider_stdin);
    provider_stdin = -1;
    stop(&provider);
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      dir.clear();
    }
  }

  ~Gateway() { shut(); }

 private:
  bool fail(const std::string &why) {
    error = why;
    shut();
    return false;
  }
};

}  // namespace h2

#endif
