// SPDX-License-Identifier: MIT
// `kelvorin gateway` behind a real nginx (auth_request), configured from the
// shipped examples/nginx-kelvorin-gateway.conf and started from the
// ExecStart of examples/kelvorin-gateway.service, with the ports and paths
// of a private temporary directory filled in. Requests are signed by three
// independent implementations (oauthlib, ruby-oauth, php-oauth) and sent
// with curl. Redis (redis-server on loopback, no persistence) is the
// shared replay store of two gateways.
//
//   Stack          one test's processes: redis-server, gateways, nginx
//   the tests      peers reach the service; refusals name their problem;
//                  reload; Redis shared and down; start-up refusals; stop
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/provider.h"
#include "kelvorin.h"
#include "support/children.h"
#include "support/ports.h"

// Runs gateway processes from outside and judges them by replies, log text and exit status. A
// Stack is filled in order: the credentials file first, then Redis where a test uses it, the
// gateways, and nginx last, because a gateway reads its credentials at start and nginx is
// configured with the gateways' ports. Requests signed by sign() or sign_by_tool() go through
// nginx with http() or straight to a gateway with ask_gateway(), and the Reply is held against the
// echoed key and token or against challenge(). The Stack's destructor ends the processes before it
// removes their directory.
extern char **environ;

namespace {

#ifdef KELVORIN_TOOL
// The command under test. A build without KELVORIN_TOOL still compiles and leaves this null;
// Gateway::SetUp then skips the test before a string is built from the null pointer.
const char *const TOOL = KELVORIN_TOOL;
#else
const char *const TOOL = nullptr;
#endif

using Clock = std::chrono::steady_clock;

// Full paths, because the tests check them with access(), which does no path search: a bare name
// would be looked up in the working directory.
const char *const kNginx = "/usr/sbin/nginx";
const char *const kRedis = "/usr/bin/redis-server";

const std::string kSource = KELVORIN_SOURCE_DIR;
// Built from kSource and so must stay below it: objects like these in one source file are
// initialized in the order they are defined.
const std::string kSupport = kSource + "/tests/support/";

// The credentials of the tests (never in any output of the gateway).
const char *const kKey = "gw-consumer";
// Dot, hyphen and tilde are characters that OAuth's percent-encoding leaves as they are. A side
// that encoded one of them would derive another HMAC key, and the signed requests of these tests
// would be refused.
const char *const kSecret = "gw.consumer~secret-1";
const char *const kToken = "gw-token";
const char *const kTokenSecret = "gw.token~secret-2";

// A file that does not exist or cannot be opened gives an empty string, not an error, so the
// waiting loops can poll a log before its process has created it.
std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text, mode_t mode) {
  {
    // The inner scope closes the stream, which flushes the text, before the mode is set and before
    // a process is told to read the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The mode is set explicitly because a newly created file gets its bits through the umask, and a
  // file that already exists keeps the bits it had. Tests that depend on an exact mode such as
  // 0644 or 0620 need both cases covered.
  chmod(path.c_str(), mode);
}

// Replaces every `from` by `to`; false when there is none, so a test fails
// when a shipped file no longer has the shape it fills in.
bool fill(std::string *text, const std::string &from, const std::string &to) {
  // `from` must not be empty: an empty string is found at each position and the loop would not
  // end.
  size_t at = text->find(from);
  if (at == std::string::npos) return false;
  // The search goes on behind the text just put in, since `to` may contain `from`. With
  // "kelvorin_gateway" becoming "kelvorin_gateway_b" at position 0, the next search starts at 18;
  // starting at 0 again would find the same name without end.
  for (; at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
  return true;
}

// One accepted connection is the proof that a process listens; it is closed without sending
// anything. This is for nginx and Redis, while a gateway is awaited by its log line.
bool wait_for_port(int port, int seconds) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    int fd = ports::connect_loopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    // A refused connect on loopback returns at once, so without this pause the loop would spin
    // until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A long-running child: standard input /dev/null, standard output and
// error to files, every signal at its default and none blocked.
struct Child {
  // -1 means no child. running() and stop() test for pid <= 0 before any system call, because
  // kill() and waitpid() give 0 and negative numbers a wider meaning: kill(-1, sig) would signal
  // every process the user may signal.
  pid_t pid = -1;
  std::string err_path;

  // True means that the process was spawned, not that it is ready to serve; callers wait for a
  // port or a log line afterwards.
  bool start(const std::vector<std::string> &args, const std::string &out_path,
             const std::string &error_path) {
    err_path = error_path;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Both output files are truncated at each start, so a "listening on" left by an earlier run in
    // the same file cannot pass for the new process being ready.
    posix_spawn_file_actions_addopen(&actions, 2, error_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    children::SpawnSignals signals;
    // The spawn call takes pointers to writable characters, while args is const. argv points into
    // these copies, so the vector must not grow or go away before the call returns.
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy) argv.push_back(&a[0]);
    // The argument list is ended by a null pointer, not by a count.
    argv.push_back(nullptr);
    // By path search: a wrapper (valgrind) may be named by its name alone.
    int rc = posix_spawnp(&pid, argv[0], &actions, signals.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // After a failed spawn the content of pid is not to be relied on; -1 keeps the destructor from
    // signalling some unrelated process.
    if (rc != 0) pid = -1;
    return rc == 0;
  }

  bool running() {
    if (pid <= 0) return false;
    int status;
    // With WNOHANG, waitpid returns 0 while the child exists and has not ended. An ended child
    // gives its pid and an error gives -1, and both count as not running.
    return waitpid(pid, &status, WNOHANG) == 0;
  }

  // Sends sig and waits up to seconds; then SIGKILL. The exit status, or
  // -1 when it had to be killed (or died of a signal).
  int stop(int sig = SIGTERM, int seconds = 10) {
    // Makes a second stop harmless: the Stack's destructor stops its children, and the destructor
    // of each Child then calls stop again and finds -1.
    if (pid <= 0) return -1;
    // Signal 0 delivers nothing, so stop(0, 15) only waits for a child that was told to end
    // earlier and collects its exit status.
    kill(pid, sig);
    int status = 0;
    // The wait takes milliseconds, hence the factor: the default of 10 seconds becomes 10000.
    const bool ended = children::wait_child(pid, &status, seconds * 1000L);
    pid = -1;
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Covers the early returns of failed assertions, where a test does not get as far as its own
  // stop.
  ~Child() { stop(SIGKILL, 5); }
};

// The words KELVORIN_GATEWAY_WRAPPER names (scripts/test-valgrind runs the
// gateways under memcheck with it), put before a gateway's command line.
std::vector<std::string> wrapped(std::vector<std::string> args) {
  // The value is split at white space with no regard for quotes: "valgrind -q" puts two words
  // before the gateway's path. The wrapper must keep the gateway in the process that was spawned,
  // because the tests send SIGHUP and SIGTERM to that pid.
  const char *wrapper = std::getenv("KELVORIN_GATEWAY_WRAPPER");
  if (wrapper == nullptr) return args;
  std::vector<std::string> words;
  std::istringstream in(wrapper);
  for (std::string w; in >> w;) words.push_back(w);
  args.insert(args.begin(), words.begin(), words.end());
  return args;
}

// A gateway under a wrapper starts slower.
int start_seconds() { return std::getenv("KELVORIN_GATEWAY_WRAPPER") != nullptr ? 60 : 20; }

// Waits until the file holds `text` (the gateway's start line); false at
// the deadline.
bool wait_for_text(const std::string &path, const std::string &text, int seconds) {
  // The whole file is searched on each round, including lines written before the call. To wait for
  // a new event, the caller must choose a text the log does not hold yet.
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (read_all(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A status of 0 means that curl failed or its output had no complete header block. raw keeps
// curl's output and error text even then, for the failure messages.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

// One request with curl; the headers are "Name: value" lines.
Reply http(const std::string &method, const std::string &url,
           const std::vector<std::string> &headers = {}) {
  // -i puts the status line and headers before the body in the output, which the parsing below
  // depends on. No data option is passed, so a POST made here carries headers but no body.
  std::vector<std::string> args = {"/usr/bin/curl", "-sS", "-i", "--max-time", "20",
                                   "-X", method};
  for (const std::string &h : headers) {
    args.push_back("-H");
    args.push_back(h);
  }
  args.push_back(url);
  e2e::RunResult r = e2e::run_program(args, {}, "", 30);
  Reply reply;
  reply.raw = r.out + r.err;
  // The first empty line ends the headers. It is searched in the standard output alone, as raw
  // also has the error text at its end.
  size_t end = r.out.find("\r\n\r\n");
  if (r.status != 0 || end == std::string::npos) return reply;
  std::istringstream head(r.out.substr(0, end));
  std::string line;
  std::getline(head, line);
  // Takes the number after the first space: "HTTP/1.1 401 Unauthorized" gives "401 Unauthorized",
  // and atoi stops after 401.
  reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return on the line; left there, it
    // would make the exact comparisons of header values fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names have no fixed case, so they are stored in lower case and tests look up
    // "www-authenticate". The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header with nothing after the colon, or only spaces, is stored as an empty string. When a
    // name comes twice, the last value replaces the earlier one.
    size_t v = line.find_first_not_of(' ', colon + 1);
    reply.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  reply.body = r.out.substr(end + 4);
  return reply;
}

// A request signed by a peer: the URL to ask for and the Authorization
// header line (empty when signed in the query).
struct Signed {
  std::string url;
  std::string authorization;
  // A request signed in its query gives an empty list rather than an Authorization header without
  // a value, so the caller can pass the result on for either placement.
  std::vector<std::string> headers() const {
    if (authorization.empty()) return {};
    return {"Authorization: " + authorization};
  }
};

// The values serve as indexes into kPeerNames, so both lists must keep the same order.
enum Peer { kOauthlib, kRuby, kPhp };
const char *const kPeerNames[] = {"oauthlib", "ruby-oauth", "php-oauth"};

// The peer script prints the URL on its first line and the Authorization value after it. A peer
// that fails is recorded as a test failure and yields an empty Signed; the caller carries on, so
// later failures in the same test may only follow from this one.
Signed sign(Peer peer, const std::string &placement, const std::string &method,
            const std::string &url, const std::string &key = kKey,
            const std::string &secret = kSecret, const std::string &token = kToken,
            const std::string &token_secret = kTokenSecret,
            const std::vector<std::string> &extra = {},
            const std::vector<std::string> &env = {}) {
  std::vector<std::string> args;
  if (peer == kOauthlib) args = {"/usr/bin/python3", kSupport + "peer_sign.py"};
  if (peer == kRuby) args = {"/usr/bin/ruby", kSupport + "peer_sign.rb"};
  if (peer == kPhp) args = {"/usr/bin/php", kSupport + "peer_sign.php"};
  // The scripts take these by position. An empty token is still passed as an argument of its own,
  // so that what follows does not move up. In extra, the signature method comes first and a
  // timestamp may come second.
  for (const std::string &a : {placement, method, url, key, secret, token, token_secret})
    args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  e2e::RunResult r = e2e::run_program(args, env, "", 60);
  Signed s;
  size_t nl = r.out.find('\n');
  if (r.status != 0 || nl == std::string::npos) {
    ADD_FAILURE() << kPeerNames[peer] << " could not sign: " << r.err;
    return s;
  }
  s.url = r.out.substr(0, nl);
  // With placement "query" nothing but line ends is left here; once they are stripped the value is
  // empty, which is how headers() recognizes the case.
  s.authorization = r.out.substr(nl + 1);
  while (!s.authorization.empty() &&
         (s.authorization.back() == '\n' || s.authorization.back() == '\r'))
    s.authorization.pop_back();
  return s;
}

// The exact WWW-Authenticate value, compared as a whole: "nonce_used" gives OAuth
// realm="kelvorin", oauth_problem="nonce_used". Spacing and the order of the two parameters
// therefore count as well.
std::string challenge(const std::string &problem, const std::string &realm = "kelvorin") {
  return "OAuth realm=\"" + realm + "\", oauth_problem=\"" + problem + "\"";
}

// ---------------------------------------------------------------------------
// Stack: one test's processes
// ---------------------------------------------------------------------------

struct GatewayProcess {
  Child child;
  // 0 means that this gateway was not set up. start_nginx reads it that way and writes no server
  // block for such a gateway.
  int port = 0;
  std::string log;  // its standard error
};

// Owns a private directory and the processes that work in it. The start steps return false and
// leave the reason in error, which the tests print with their assertion. Gateways must be started
// before nginx, whose configuration is written from their ports.
class Stack {
 public:
  std::string dir;
  std::string credentials;  // the credentials file
  std::string cert;         // the RSA consumer's certificate, and its key
  std::string key;
  // These ports stay 0 until start_nginx has run, so url() gives a usable address only after that.
  int nginx_port = 0;       // the first protected server
  int nginx_port_b = 0;     // the second, before gateway b (two gateways)
  int service_port = 0;
  int redis_port = 0;
  GatewayProcess gateways[2];
  Child nginx;
  Child redis;
  std::string error;

  Stack() {
    // A TMPDIR that is set but empty counts as unset; otherwise the directory would be created in
    // the root of the file system.
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvorin-gw.XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, hence the writable pointer into the string. dir is
    // set only on success, and the destructor removes nothing while it is empty.
    if (mkdtemp(&pattern[0]) != nullptr) dir = pattern;
    // nginx's workers may run as another user: they read the configuration
    // directory and write their temporary files.
    chmod(dir.c_str(), 0755);
    std::filesystem::create_directory(dir + "/temp");
    // A separate chmod, because the umask would take bits away from the mode at creation and
    // nginx's workers could then fail to write here.
    chmod((dir + "/temp").c_str(), 0777);
    credentials = dir + "/gateway.credentials";
    cert = dir + "/rsa-cert.pem";
    key = dir + "/rsa-key.pem";
  }
  ~Stack() {
    // Processes end in the reverse order of their dependence: nginx first, on SIGQUIT, its
    // graceful stop, then the gateways it asks, then the Redis they use. The directory goes last,
    // since the processes hold their logs and temporary files in it.
    nginx.stop(SIGQUIT, 10);
    for (GatewayProcess &g : gateways) g.child.stop(SIGTERM, 10);
    redis.stop(SIGTERM, 10);
    // The overload with an error code does not report a failed removal by an exception; one thrown
    // out of a destructor would end the whole test program.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  // A copy would own the same pids and the same directory, and the first of the two to go would
  // stop and delete what the other still uses.
  Stack(const Stack &) = delete;
  Stack &operator=(const Stack &) = delete;

  // Gives three entries: a consumer with a shared secret, a token of that consumer, and the
  // consumer gw-rsa known by a certificate. The file behind cert_path must exist before a gateway
  // reads this text, so make_rsa_pair comes first.
  static std::string default_credentials(const std::string &cert_path) {
    return std::string("# consumers and tokens of the gateway tests\n") + "consumer " + kKey +
           " " + kSecret + "\n" + "token " + kKey + " " + kToken + " " + kTokenSecret +
           "\n\n" + "consumer gw-rsa @" + cert_path + "\n";
  }

  bool make_rsa_pair() {
    // Makes a self-signed certificate together with its key. -nodes leaves the key without a
    // passphrase, so the signing script can load it with nobody there to type one.
    e2e::RunResult gen = e2e::run_program(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=kelvorin-gateway-test", "-keyout", key, "-out", cert},
        {});
    if (gen.status != 0) error = "openssl: " + gen.err;
    return gen.status == 0;
  }

  bool start_redis() {
    redis_port = ports::free_loopback_port();
    // The empty argument after --save turns snapshots off, and the append-only file is off too, so
    // a restarted server begins empty. --daemonize no keeps the server in the spawned process,
    // which is the one stop() signals.
    redis.start({kRedis, "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--save",
                 "", "--appendonly", "no", "--dir", dir, "--daemonize", "no"},
                dir + "/redis.out", dir + "/redis.err");
    // The result of the spawn is not looked at above; a server that could not be started shows up
    // here as a port that does not open.
    if (!wait_for_port(redis_port, 10)) {
      error = "redis-server did not start: " + read_all(dir + "/redis.out");
      return false;
    }
    return true;
  }

  // The gateway as the shipped unit starts it, with this test's port and
  // credentials, and extra options after.
  bool start_gateway(int which, const std::vector<std::string> &extra = {}) {
    std::string unit = read_all(kSource + "/examples/kelvorin-gateway.service");
    // The line feed in the search text ties the match to the start of a line, so a comment that
    // mentions ExecStart= further along its line is not taken.
    size_t at = unit.find("\nExecStart=");
    if (at == std::string::npos) {
      error = "no ExecStart in kelvorin-gateway.service";
      return false;
    }
    // The search text is 11 characters long, so the command starts at at + 11. With at = 100 and
    // the next line feed at 150, this takes 39 characters from 111. Without a final line feed the
    // length becomes huge, and substr cuts it at the end of the text.
    std::string line = unit.substr(at + 11, unit.find('\n', at + 1) - at - 11);
    GatewayProcess &g = gateways[which];
    g.port = ports::free_loopback_port();
    // Each value must occur in the shipped line. One that has gone stops the test here, before a
    // gateway could start on the shipped port or with the installed credentials.
    if (!fill(&line, "/usr/bin/kelvorin", TOOL) ||
        !fill(&line, "127.0.0.1:9180", "127.0.0.1:" + std::to_string(g.port)) ||
        !fill(&line, "/etc/kelvorin/gateway.credentials", credentials)) {
      error = "ExecStart of kelvorin-gateway.service changed: " + line;
      return false;
    }
    std::vector<std::string> args;
    // Split at white space only. A quoted argument with a space in ExecStart would come apart
    // here, although systemd would keep it whole.
    std::istringstream words(line);
    for (std::string w; words >> w;) args.push_back(w);
    args.insert(args.end(), extra.begin(), extra.end());
    g.log = dir + "/gateway" + std::to_string(which) + ".log";
    // Spawning alone is not enough: the gateway is ready when it has written its start line. If
    // that does not come in time, its log becomes the error text, which holds its reason for a
    // refused start.
    if (!g.child.start(wrapped(args), dir + "/gateway.out", g.log) ||
        !wait_for_text(g.log, "listening on", start_seconds())) {
      error = "the gateway did not start: " + read_all(g.log);
      return false;
    }
    return true;
  }

  // nginx with the shipped server block in front of each gateway started,
  // and a service that echoes what nginx hands it.
  bool start_nginx() {
    const std::string example = read_all(kSource + "/examples/nginx-kelvorin-gateway.conf");
    service_port = ports::free_loopback_port();
    std::string servers;
    for (int i = 0; i < 2; ++i) {
      // With one gateway started there is one server block, and nginx_port_b keeps its 0.
      if (gateways[i].port == 0) continue;
      std::string block = example;
      int &port = i == 0 ? nginx_port : nginx_port_b;
      port = ports::free_loopback_port();
      // Both blocks land in the same http section, where the names they define must differ, so the
      // second copy gets "_b". For the first copy the names are replaced by themselves, which
      // still checks that the shipped file has them.
      const std::string suffix = i == 0 ? "" : "_b";
      if (!fill(&block, "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";") ||
          !fill(&block, "127.0.0.1:9180", "127.0.0.1:" + std::to_string(gateways[i].port)) ||
          !fill(&block, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(service_port)) ||
          !fill(&block, "kelvorin_gateway", "kelvorin_gateway" + suffix) ||
          !fill(&block, "protected_service", "protected_service" + suffix)) {
        error = "nginx-kelvorin-gateway.conf changed its shape";
        return false;
      }
      servers += block;
    }
    // "daemon off" keeps the nginx master as the spawned child, so that signals reach it and its
    // exit can be waited for. The pid file, logs and temporary paths are moved into the private
    // directory. The last server answers with the two identity headers it received and the URI,
    // which is the text expect_reached examines.
    std::string conf =
        "daemon off;\nmaster_process on;\nworker_processes 2;\npid " + dir +
        "/nginx.pid;\nerror_log " + dir + "/nginx-error.log warn;\n" +
        "events { worker_connections 256; }\nhttp {\n  access_log off;\n" +
        "  client_body_temp_path " + dir + "/temp/body;\n  proxy_temp_path " + dir +
        "/temp/proxy;\n  fastcgi_temp_path " + dir + "/temp/fastcgi;\n  uwsgi_temp_path " + dir +
        "/temp/uwsgi;\n  scgi_temp_path " + dir + "/temp/scgi;\n" + servers +
        "\n  server {\n    listen 127.0.0.1:" + std::to_string(service_port) +
        ";\n    default_type text/plain;\n    location / {\n"
        "      return 200 \"consumer=$http_x_oauth_consumer_key token=$http_x_oauth_token "
        "uri=$request_uri\\n\";\n    }\n  }\n}\n";
    write_file(dir + "/nginx.conf", conf, 0644);
    // -e names the error log on the command line too, so that messages from before the
    // configuration is read go to the private directory and not to nginx's built-in path.
    nginx.start({kNginx, "-p", dir, "-e", dir + "/nginx-error.log", "-c", dir + "/nginx.conf"},
                dir + "/nginx.out", dir + "/nginx.err");
    // Both ports are awaited: the protected server and the service behind it. With the second
    // missing, requests that were verified would still fail at the proxy step.
    if (!wait_for_port(nginx_port, 10) || !wait_for_port(service_port, 10)) {
      error = "nginx did not start: " + read_all(dir + "/nginx-error.log") +
              read_all(dir + "/nginx.err");
      return false;
    }
    return true;
  }

  // A plain stack: credentials, one gateway, nginx.
  bool start(const std::vector<std::string> &gateway_options = {}) {
    // The certificate comes first because the credentials name it, the credentials before the
    // gateway because it refuses to start without them, and nginx last because it needs the
    // gateway's port.
    if (!make_rsa_pair()) return false;
    write_file(credentials, default_credentials(cert), 0600);
    return start_gateway(0, gateway_options) && start_nginx();
  }

  std::string url(const std::string &path, int which = 0) const {
    return "http://127.0.0.1:" + std::to_string(which == 0 ? nginx_port : nginx_port_b) + path;
  }
  std::string log(int which = 0) const { return read_all(gateways[which].log); }
};

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies may use
    // TOOL without testing it for null. redis-server is not checked here but in the two tests that
    // need it.
    if (TOOL == nullptr) GTEST_SKIP() << "the kelvorin command is not built";
    for (const char *program : {kNginx, "/usr/bin/curl", "/usr/bin/ruby", "/usr/bin/php"})
      ASSERT_EQ(access(program, X_OK), 0) << program << " is missing: run scripts/setup --test";
  }
};

// The service answered, and saw the verified consumer key and token.
void expect_reached(const Reply &r, const std::string &key, const std::string &token,
                    const std::string &uri_prefix) {
  EXPECT_EQ(r.status, 200) << r.raw;
  // rfind with start 0 can match at the very beginning only, so this is a prefix test. The URI is
  // compared by prefix because a request signed in its query carries the OAuth parameters behind
  // the client's own. With no token the expected text is "token= uri=".
  EXPECT_EQ(r.body.rfind("consumer=" + key + " token=" + token + " uri=" + uri_prefix, 0), 0u)
      << r.body;
}

void expect_clean_log(const std::string &log) {
  // Looks for the two shared secrets as they were configured; consumer keys and tokens are
  // identifiers, and the log is allowed to name them.
  for (const char *secret : {kSecret, kTokenSecret})
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the gateway's log";
  // The name of the parameter is enough: a gateway that logged the Authorization value or the URI
  // of a query-signed request would write it.
  EXPECT_EQ(log.find("oauth_signature"), std::string::npos) << "a signature in the log";
}

// ---------------------------------------------------------------------------
// Peers' requests reach the service
// ---------------------------------------------------------------------------

TEST_F(Gateway, RequestsSignedByThreePeersReachTheServiceWithTheConsumerKey) {
  Stack s;
  ASSERT_TRUE(s.start()) << s.error;
  // The query holds encoded non-ASCII bytes, an encoded space and a parameter without a value. All
  // three must be decoded and encoded alike by signer and gateway, or the signatures differ.
  const std::string path = "/items/7?q=caf%C3%A9&tag=a%20b&empty=";
  for (Peer peer : {kOauthlib, kRuby, kPhp}) {
    for (const char *placement : {"header", "query"}) {
      SCOPED_TRACE(std::string(kPeerNames[peer]) + " " + placement);
      Signed req = sign(peer, placement, "GET", s.url(path));
      // A header the client sets itself never reaches the service.
      std::vector<std::string> headers = req.headers();
      headers.push_back("X-OAuth-Consumer-Key: forged");
      Reply r = http("GET", req.url, headers);
      expect_reached(r, kKey, kToken, "/items/7?");
    }
  }
  {
    SCOPED_TRACE("oauthlib, two-legged (no token)");
    // The empty token and token secret are meant: the signature then rests on the consumer secret
    // alone, and the service must see an empty token.
    Signed req = sign(kOauthlib, "header", "GET", s.url("/open"), kKey, kSecret, "", "");
    expect_reached(http("GET", req.url, req.headers()), kKey, "", "/open");
  }
  {
    SCOPED_TRACE("oauthlib, RSA-SHA1 against the consumer's certificate");
    // The secret argument carries "@" and the path of the private key, while the gateway was given
    // the certificate only, so the two sides share no secret.
    Signed req = sign(kOauthlib, "header", "GET", s.url("/rsa?x=1"), "gw-rsa", "@" + s.key, "",
                      "", {"RSA-SHA1"});
    expect_reached(http("GET", req.url, req.headers()), "gw-rsa", "", "/rsa?x=1");
  }
  {
    SCOPED_TRACE("ruby-oauth, DELETE");
    Signed req = sign(kRuby, "header", "DELETE", s.url("/items/7"));
    expect_reached(http("DELETE", req.url, req.headers()), kKey, kToken, "/items/7");
  }
  // One line per verdict: the consumer, the verdict, the client.
  std::string log = s.log();
  // Three peers with two placements make 6 verified requests, and the blocks for two-legged, RSA
  // and DELETE add one each: 9. The search stops at "gw-" so that gw-consumer and gw-rsa are both
  // counted.
  size_t verified = 0;
  for (size_t at = log.find("204 consumer=gw-"); at != std::string::npos;
       at = log.find("204 consumer=gw-", at + 1))
    ++verified;
  EXPECT_EQ(verified, 9u) << log;
  EXPECT_NE(log.find("204 consumer=gw-consumer verdict=\"verified\" client=127.0.0.1"),
            std::string::npos)
      << log;
  expect_clean_log(log);
}

// ---------------------------------------------------------------------------
// Refused requests name their problem
// ---------------------------------------------------------------------------

TEST_F(Gateway, RefusedRequestsGet401WithTheOAuthProblem) {
  Stack s;
  ASSERT_TRUE(s.start({"--realm", "Photos"})) << s.error;
  // The word "original" in the query is what tamper replaces after signing.
  const std::string target = s.url("/photos?size=original");
  struct Case {
    const char *label;
    // Makes the request: the URL and the header lines to send.
    std::function<std::pair<std::string, std::vector<std::string>>()> make;
    const char *method;
    const char *problem;
  };
  // Changes the URL after it was signed and leaves the signature alone. A URL that lacks the text
  // fails the test, since an unchanged request would be accepted and the case would prove nothing.
  auto tamper = [](Signed req, const std::string &from, const std::string &to) {
    size_t at = req.url.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "nothing to tamper with: " << req.url;
    else req.url.replace(at, from.size(), to);
    return std::make_pair(req.url, req.headers());
  };
  // One hour back, in seconds. The signature made with this timestamp is correct, so the refusal
  // can come only from the age of the request.
  const std::string stale = std::to_string(std::time(nullptr) - 3600);
  // Each row spoils one thing and names the problem that must come out. Signing sits in a lambda,
  // so it happens just before the request is sent, with a fresh timestamp. In the form case the
  // Content-Type header alone leads to the refusal, since http() sends no body. The last row names
  // a consumer that exists but has a certificate and no shared secret, which counts as unknown for
  // HMAC.
  const Case cases[] = {
      {"changed query (header)",
       [&] { return tamper(sign(kOauthlib, "header", "GET", target), "original", "thumb"); },
       "GET", "signature_invalid"},
      {"changed query (query)",
       [&] { return tamper(sign(kRuby, "query", "GET", target), "original", "thumb"); }, "GET",
       "signature_invalid"},
      {"other method",
       [&] {
         Signed r = sign(kPhp, "header", "GET", target);
         return std::make_pair(r.url, r.headers());
       },
       "DELETE", "signature_invalid"},
      {"an hour old",
       [&] {
         Signed r = sign(kOauthlib, "header", "GET", target, kKey, kSecret, kToken, kTokenSecret,
                         {"HMAC-SHA1", stale});
         return std::make_pair(r.url, r.headers());
       },
       "GET", "timestamp_refused"},
      {"unknown consumer",
       [&] {
         Signed r = sign(kOauthlib, "header", "GET", target, "nobody", kSecret);
         return std::make_pair(r.url, r.headers());
       },
       "GET", "consumer_key_unknown"},
      {"unknown token",
       [&] {
         Signed r = sign(kRuby, "header", "GET", target, kKey, kSecret, "other-token", "x");
         return std::make_pair(r.url, r.headers());
       },
       "GET", "token_rejected"},
      {"PLAINTEXT is not accepted",
       [&] {
         Signed r = sign(kOauthlib, "header", "GET", target, kKey, kSecret, kToken, kTokenSecret,
                         {"PLAINTEXT"});
         return std::make_pair(r.url, r.headers());
       },
       "GET", "signature_method_rejected"},
      {"no Authorization at all",
       [&] { return std::make_pair(target, std::vector<std::string>{}); }, "GET",
       "parameter_absent"},
      {"a form body (its parameters never reach the gateway)",
       [&] {
         Signed r = sign(kOauthlib, "header", "POST", target);
         std::vector<std::string> h = r.headers();
         h.push_back("Content-Type: application/x-www-form-urlencoded");
         return std::make_pair(r.url, h);
       },
       "POST", "parameter_absent"},
      {"a parameter twice",
       [&] {
         Signed r = sign(kOauthlib, "header", "GET", target);
         return std::make_pair(r.url + "&oauth_version=1.0", r.headers());
       },
       "GET", "parameter_rejected"},
      {"HMAC for the consumer with a certificate",
       [&] {
         Signed r = sign(kOauthlib, "header", "GET", target, "gw-rsa", kSecret, "", "");
         return std::make_pair(r.url, r.headers());
       },
       "GET", "consumer_key_unknown"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    auto [url, headers] = c.make();
    Reply r = http(c.method, url, headers);
    EXPECT_EQ(r.status, 401) << r.raw;
    // Looking up a missing header yields an empty string, so a reply without a challenge fails
    // this comparison and prints the raw reply.
    EXPECT_EQ(r.headers["www-authenticate"], challenge(c.problem, "Photos")) << r.raw;
    EXPECT_EQ(r.body.find("consumer="), std::string::npos) << "the service was reached";
  }
  {
    SCOPED_TRACE("replayed, by each peer");
    for (Peer peer : {kOauthlib, kRuby, kPhp}) {
      // The query placement puts nonce and signature into the URL, so asking for the same URL
      // twice is a complete replay. The first request must pass, which shows that the second is
      // refused for its nonce and nothing else.
      Signed req = sign(peer, "query", "GET", target);
      expect_reached(http("GET", req.url, req.headers()), kKey, kToken, "/photos?");
      Reply again = http("GET", req.url, req.headers());
      EXPECT_EQ(again.status, 401) << kPeerNames[peer];
      EXPECT_EQ(again.headers["www-authenticate"], challenge("nonce_used", "Photos"));
    }
  }
  std::string log = s.log();
  // The log uses its own words for a verdict: what the client reads as signature_invalid appears
  // here as "bad signature".
  EXPECT_NE(log.find("401 consumer=gw-consumer verdict=\"bad signature\" client=127.0.0.1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("401 consumer=nobody verdict=\"unknown consumer\""), std::string::npos);
  EXPECT_NE(log.find("verdict=\"replayed nonce\""), std::string::npos);
  expect_clean_log(log);
}

// ---------------------------------------------------------------------------
// Reload, stop, start-up refusals
// ---------------------------------------------------------------------------

TEST_F(Gateway, CredentialsAreReadAgainOnSighup) {
  Stack s;
  ASSERT_TRUE(s.start()) << s.error;
  // ExecReload of the shipped unit, with the gateway's pid for $MAINPID.
  std::string unit = read_all(kSource + "/examples/kelvorin-gateway.service");
  // Same cut as for ExecStart in start_gateway, with a search text of 12 characters.
  size_t at = unit.find("\nExecReload=");
  ASSERT_NE(at, std::string::npos);
  std::string reload = unit.substr(at + 12, unit.find('\n', at + 1) - at - 12);
  ASSERT_TRUE(fill(&reload, "$MAINPID", std::to_string(s.gateways[0].child.pid))) << reload;
  // A fatal assertion inside this lambda leaves the lambda and not the test, so the steps after a
  // failed reload still run and may fail as a consequence. The text to wait for must be new to the
  // log, because wait_for_text also finds old lines.
  auto send_reload = [&](const std::string &expect_in_log) {
    std::vector<std::string> args;
    std::istringstream words(reload);
    for (std::string w; words >> w;) args.push_back(w);
    size_t before = s.log().size();
    ASSERT_EQ(e2e::run_program(args, {}).status, 0) << reload;
    ASSERT_TRUE(wait_for_text(s.gateways[0].log, expect_in_log, 10)) << s.log();
    // The log has to have grown since the signal, so a match on a line from an earlier reload does
    // not count as an answer to this one.
    ASSERT_GT(s.log().size(), before);
  };
  const std::string target = s.url("/r");
  // Signs without a token, so a consumer line alone decides the result and the new file needs no
  // token line.
  auto ask = [&](const std::string &key, const std::string &secret) {
    Signed req = sign(kOauthlib, "header", "GET", target, key, secret, "", "");
    return http("GET", req.url, req.headers());
  };
  expect_reached(ask(kKey, kSecret), kKey, "", "/r");

  // The old consumer goes, a new one comes.
  write_file(s.credentials, "consumer gw-new new-secret\n", 0600);
  send_reload("credentials reloaded: 1 consumers, 0 tokens");
  expect_reached(ask("gw-new", "new-secret"), "gw-new", "", "/r");
  Reply old = ask(kKey, kSecret);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.headers["www-authenticate"], challenge("consumer_key_unknown"));

  // A file others may read, or one with a bad line, is refused: the
  // credentials in use stay.
  write_file(s.credentials, "consumer gw-other x\n", 0644);
  // The content of this file is well formed; its mode is the sole reason for the refusal, which
  // the log must state.
  send_reload("credentials not reloaded");
  EXPECT_NE(s.log().find("mode 0644"), std::string::npos) << s.log();
  write_file(s.credentials, "consumer gw-other\n", 0600);
  chmod(s.credentials.c_str(), 0600);
  size_t refusals = 0;
  send_reload("line 1:");
  // Counts the refusals over the whole log: one for the open mode and one for the line without a
  // secret make 2. More would mean that a reload reported its failure twice.
  for (at = s.log().find("not reloaded"); at != std::string::npos;
       at = s.log().find("not reloaded", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 2u);
  expect_reached(ask("gw-new", "new-secret"), "gw-new", "", "/r");
  EXPECT_TRUE(s.gateways[0].child.running());
}

TEST_F(Gateway, StopsOnSigtermAfterTheRequestInFlight) {
  Stack s;
  ASSERT_TRUE(s.make_rsa_pair()) << s.error;
  write_file(s.credentials, Stack::default_credentials(s.cert), 0600);
  ASSERT_TRUE(s.start_gateway(0)) << s.error;
  // A request whose body is half sent when SIGTERM comes is still
  // answered; then the gateway ends with status 0.
  Signed req = sign(kOauthlib, "header", "GET", "http://api.example.com/in-flight");
  int fd = ports::connect_loopback(s.gateways[0].port);
  ASSERT_GE(fd, 0);
  // Written by hand because curl cannot stop in the middle of a body. Content-Length says 5 and
  // only "ab" follows, so the gateway has to wait for the 3 bytes in rest. Host, original URI and
  // method must rebuild exactly the URL signed above.
  std::string head = "GET /_kelvorin_auth HTTP/1.1\r\nHost: api.example.com\r\n"
                     "X-Original-URI: /in-flight\r\nX-Original-Method: GET\r\nAuthorization: " +
                     req.authorization + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nab";
  std::string rest = "cde";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Gives the gateway time to accept the connection and read the head, so that the signal finds a
  // request in progress. The pause after the signal makes sure that the rest of the body arrives
  // while the gateway is already stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(s.gateways[0].child.pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  std::string reply;
  char buf[1024];
  // Bounds each read to 10 seconds, so a gateway that does not answer fails the test instead of
  // hanging it. Normally the loop ends when the peer closes, as "Connection: close" asks.
  timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 204", 0), 0u) << reply;
  EXPECT_NE(reply.find("X-OAuth-Consumer-Key: gw-consumer"), std::string::npos) << reply;
  // SIGTERM was sent above, so signal 0 is used here to wait without sending a second one.
  EXPECT_EQ(s.gateways[0].child.stop(0, 15), 0) << s.log();
  EXPECT_NE(s.log().find("stopped"), std::string::npos);
}

TEST_F(Gateway, RefusesToStartWithoutUsableCredentials) {
  Stack s;
  struct Case {
    const char *label;
    std::string content;
    mode_t mode;
    std::vector<std::string> extra;
    const char *message;
  };
  // The mode cases have valid content and the content cases have mode 0600, so one fault at a time
  // is tested. One row points the certificate path at the credentials file itself: an absolute
  // path to a regular file, which therefore gets as far as the search for a PEM block. The option
  // rows use a valid file, so the option must cause the refusal.
  const Case cases[] = {
      {"readable by others", "consumer a b\n", 0644, {}, "is open to other users (mode 0644)"},
      {"writable by the group", "consumer a b\n", 0620, {}, "(mode 0620)"},
      {"a field missing", "consumer a b\ntoken a t\n", 0600, {}, "line 2: give 'token"},
      {"an unknown line", "user a b\n", 0600, {}, "line 1:"},
      {"a consumer twice", "consumer a b\nconsumer a c\n", 0600, {}, "consumer 'a' given twice"},
      {"a token without its consumer", "token a t s\n", 0600, {}, "which has no 'consumer' line"},
      {"a relative certificate path", "consumer a @cert.pem\n", 0600, {}, "@/absolute/path"},
      {"a certificate that is no file", "consumer a @/dev/null\n", 0600, {},
       "'/dev/null' is not a regular file"},
      {"a certificate that is none", "consumer a @" + s.credentials + "\n", 0600, {},
       "no PEM certificate"},
      {"a password on the command line", "consumer a b\n", 0600,
       {"--nonce-store", "redis://:hunter2@127.0.0.1:1"}, "a password on the command line"},
      {"not a Redis URL", "consumer a b\n", 0600, {"--nonce-store", "memcached://x"}, "redis://"},
      {"--max-skew 0", "consumer a b\n", 0600, {"--max-skew", "0"}, "--max-skew"},
      {"--max-nonces with Redis", "consumer a b\n", 0600,
       {"--max-nonces", "9", "--nonce-store", "redis://127.0.0.1:1"}, "not Redis"},
      {"--max-nonces 0", "consumer a b\n", 0600, {"--max-nonces", "0"}, "--max-nonces"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    write_file(s.credentials, c.content, c.mode);
    chmod(s.credentials.c_str(), c.mode);
    std::vector<std::string> args = {TOOL, "gateway", "--listen", "127.0.0.1:1", "--credentials",
                                     s.credentials};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    e2e::RunResult r = e2e::run_program(args, {}, "", 30);
    EXPECT_EQ(r.status, 2) << r.err;
    // The message matters as much as the status: a gateway that took the bad input and then failed
    // for another reason, such as binding port 1, would not print this text.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // An error about a store URL must not repeat the password from it.
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
  // The three command lines lack --listen, lack --credentials, and give a host without a port. The
  // file left by the last case above is valid, so the credentials cannot be the cause of status 2.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{TOOL, "gateway", "--credentials", s.credentials},
        std::vector<std::string>{TOOL, "gateway", "--listen", "127.0.0.1:1"},
        std::vector<std::string>{TOOL, "gateway", "--listen", "localhost", "--credentials",
                                 s.credentials}}) {
    e2e::RunResult r = e2e::run_program(args, {}, "", 30);
    EXPECT_EQ(r.status, 2) << r.err;
  }
}

// ---------------------------------------------------------------------------
// Redis: one replay store for several gateways
// ---------------------------------------------------------------------------

// The host the client signs for; nginx is reached on loopback with this
// Host header, so that a request means the same at either nginx.
const std::string kHost = "api.example.com";

std::string on_port(std::string url, int port) {
  const std::string to = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string &from : {"http://" + kHost + ":80/", "http://" + kHost + "/"})
    if (url.rfind(from, 0) == 0) return url.replace(0, from.size() - 1, to);
  ADD_FAILURE() << "not a URL of " << kHost << ": " << url;
  return url;
}

// A request signed by the kelvorin command itself: fast, for loops.
Signed sign_by_tool(const std::string &url) {
  // The key and secrets travel in the environment, not in the arguments. The command prints the
  // complete header line first and the URL on the second line.
  e2e::RunResult r = e2e::run_program({TOOL, "header", url},
                                      {std::string("KELVORIN_CONSUMER_KEY=") + kKey,
                                       std::string("KELVORIN_CONSUMER_SECRET=") + kSecret,
                                       std::string("KELVORIN_TOKEN=") + kToken,
                                       std::string("KELVORIN_TOKEN_SECRET=") + kTokenSecret},
                                      "", 30);
  Signed s;
  size_t nl = r.out.find('\n');
  if (r.status != 0 || nl == std::string::npos) {
    ADD_FAILURE() << "kelvorin header failed: " << r.err;
    return s;
  }
  // Cuts off the header's name, because Signed holds the bare value and headers() puts the name in
  // front again.
  s.authorization = r.out.substr(std::strlen("Authorization: "), nl - std::strlen("Authorization: "));
  s.url = r.out.substr(nl + 1, r.out.find('\n', nl + 1) - nl - 1);
  return s;
}

// The signature covers the host, so a request sent to a loopback port must still carry the name it
// was signed for, or verification fails.
std::vector<std::string> with_host(std::vector<std::string> headers) {
  headers.push_back("Host: " + kHost);
  return headers;
}

// The subrequest nginx would make, sent to a gateway directly.
Reply ask_gateway(int port, const Signed &req) {
  std::string uri = req.url.substr(req.url.find('/', std::strlen("http://")));
  std::vector<std::string> headers = {"Host: " + kHost, "X-Original-URI: " + uri,
                                      "X-Original-Method: GET"};
  if (!req.authorization.empty()) headers.push_back("Authorization: " + req.authorization);
  return http("GET", "http://127.0.0.1:" + std::to_string(port) + "/_kelvorin_auth", headers);
}

TEST_F(Gateway, TwoGatewaysOnOneRedisRefuseAReplayAcrossThem) {
  if (access(kRedis, X_OK) != 0) FAIL() << "redis-server is missing: run scripts/setup --test";
  Stack s;
  ASSERT_TRUE(s.make_rsa_pair()) << s.error;
  write_file(s.credentials, Stack::default_credentials(s.cert), 0600);
  ASSERT_TRUE(s.start_redis()) << s.error;
  // Both gateways get the same store and the same credentials; a nonce recorded through one is
  // then visible to the other.
  const std::string store = "redis://127.0.0.1:" + std::to_string(s.redis_port);
  ASSERT_TRUE(s.start_gateway(0, {"--nonce-store", store})) << s.error;
  ASSERT_TRUE(s.start_gateway(1, {"--nonce-store", store})) << s.error;
  ASSERT_TRUE(s.start_nginx()) << s.error;
  for (Peer peer : {kOauthlib, kRuby, kPhp}) {
    for (const char *placement : {"header", "query"}) {
      SCOPED_TRACE(std::string(kPeerNames[peer]) + " " + placement);
      Signed req = sign(peer, placement, "GET", "http://" + kHost + "/shared?n=1");
      expect_reached(http("GET", on_port(req.url, s.nginx_port), with_host(req.headers())), kKey,
                     kToken, "/shared?n=1");
      // The same request at the other nginx and gateway: seen.
      Reply replay = http("GET", on_port(req.url, s.nginx_port_b), with_host(req.headers()));
      EXPECT_EQ(replay.status, 401) << replay.raw;
      EXPECT_EQ(replay.headers["www-authenticate"], challenge("nonce_used"));
    }
  }
  // A request the first gateway has not seen passes at the second, which shows that the refusals
  // above came from the shared nonces and not from a gateway that refuses everything.
  Signed fresh = sign(kOauthlib, "header", "GET", "http://" + kHost + "/shared");
  expect_reached(http("GET", on_port(fresh.url, s.nginx_port_b), with_host(fresh.headers())), kKey,
                 kToken, "/shared");

  // Redis gone: never verified. The gateway says 503, nginx shows 500.
  EXPECT_EQ(s.redis.stop(SIGTERM, 10), 0);
  Signed while_down = sign(kRuby, "header", "GET", "http://" + kHost + "/down");
  // Asked directly, the gateway shows its own status. nginx's auth_request lets a 2xx pass, hands
  // 401 and 403 on, and turns other answers into an error, so the same condition reaches the
  // client as 500.
  Reply at_gateway = ask_gateway(s.gateways[0].port, while_down);
  EXPECT_EQ(at_gateway.status, 503) << at_gateway.raw;
  Reply at_nginx = http("GET", on_port(while_down.url, s.nginx_port_b),
                        with_host(while_down.headers()));
  EXPECT_EQ(at_nginx.status, 500) << at_nginx.raw;
  EXPECT_EQ(at_nginx.body.find("consumer="), std::string::npos) << "the service was reached";
  EXPECT_NE(s.log(0).find("503 consumer=gw-consumer verdict=\"replay check unavailable\""),
            std::string::npos)
      << s.log(0);

  // Back on the same port (empty, nothing was persisted): the gateways
  // reconnect by themselves. A pool thread whose connection broke learns
  // it on its next check (one more 503), so each step may take a few
  // tries: bounded by more than the gateway's threads.
  const int port = s.redis_port;
  s.redis.start({kRedis, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", s.dir, "--daemonize", "no"},
                s.dir + "/redis.out", s.dir + "/redis.err");
  ASSERT_TRUE(wait_for_port(port, 10));
  // With 8 hardware threads this allows 86 tries. hardware_concurrency may return 0 when the
  // number is unknown, and 70 tries remain even then.
  const int tries = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 70;
  Signed after;
  Reply reached;
  // Signs a new request for each try, so a nonce that an earlier try may have used up cannot spoil
  // the next. The loop leaves the accepted request in `after`, which the replay below depends on.
  // Only 200 and the 500 of a broken connection are allowed on the way.
  for (int i = 0; i < tries && reached.status != 200; ++i) {
    after = sign_by_tool("http://" + kHost + "/back");
    reached = http("GET", on_port(after.url, s.nginx_port), with_host(after.headers()));
    ASSERT_TRUE(reached.status == 200 || reached.status == 500) << reached.raw;
  }
  expect_reached(reached, kKey, kToken, "/back");
  Reply again;
  // Sends the accepted request again, this time straight to the second gateway. 503 means that its
  // connection is not back yet and is tried again; a 204 would be a replay let through and fails
  // at once.
  for (int i = 0; i < tries && again.status != 401; ++i) {
    again = ask_gateway(s.gateways[1].port, after);
    ASSERT_TRUE(again.status == 401 || again.status == 503) << again.raw;
  }
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.headers["www-authenticate"], challenge("nonce_used"));
  EXPECT_TRUE(s.gateways[0].child.running() && s.gateways[1].child.running());
  expect_clean_log(s.log(0) + s.log(1));
}

// The in-process store never forgets a live nonce: once full it answers
// 503, and nothing is let through.
TEST_F(Gateway, AFullInProcessStoreAnswers503) {
  Stack s;
  write_file(s.credentials, std::string("consumer ") + kKey + " " + kSecret + "\ntoken " + kKey +
                                " " + kToken + " " + kTokenSecret + "\n",
             0600);
  ASSERT_TRUE(s.start_gateway(0, {"--max-nonces", "3"})) << s.error;
  std::vector<int> statuses;
  // Each round is signed anew and so has a nonce of its own. The first three fill the store of 3,
  // and the fourth and fifth find no room although their signatures are valid.
  for (int i = 0; i < 5; ++i)
    statuses.push_back(ask_gateway(s.gateways[0].port, sign_by_tool("http://" + kHost + "/f"))
                           .status);
  EXPECT_EQ(statuses, (std::vector<int>{204, 204, 204, 503, 503}));
  EXPECT_NE(s.log().find("503 consumer=gw-consumer verdict=\"replay check unavailable\""),
            std::string::npos)
      << s.log();
}

// X-Forwarded-Proto and X-Real-IP count only with --trust-forwarded; a
// subrequest without X-Original-URI is a configuration error (500).
TEST_F(Gateway, ForwardedHeadersCountOnlyWhenTrusted) {
  Stack s;
  write_file(s.credentials, std::string("consumer ") + kKey + " " + kSecret + "\ntoken " + kKey +
                                " " + kToken + " " + kTokenSecret + "\n",
             0600);
  ASSERT_TRUE(s.start_gateway(0)) << s.error;
  ASSERT_TRUE(s.start_gateway(1, {"--trust-forwarded"})) << s.error;
  // Sends no X-Original-Method and asks for another path than ask_gateway does; the 204 cases show
  // that the gateway needs neither. The scheme goes into the signed URL only, as the connection
  // itself is plain HTTP.
  auto ask = [&](int which, const std::string &scheme, const std::vector<std::string> &extra) {
    Signed req = sign_by_tool(scheme + "://" + kHost + "/p?x=1");
    std::vector<std::string> headers = {"Host: " + kHost, "X-Original-URI: /p?x=1",
                                        "Authorization: " + req.authorization};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return http("GET", "http://127.0.0.1:" + std::to_string(s.gateways[which].port) + "/auth",
                headers);
  };
  struct Case {
    const char *label;
    int gateway;
    const char *scheme;  // the client signed for
    std::vector<std::string> extra;
    int status;
    const char *problem;
  };
  // The gateway rebuilds the signed URL from a scheme it has to be told. Gateway 0 ignores the
  // header and assumes http, so a request signed for https does not match. Gateway 1 believes the
  // header, assumes http when it is absent, and refuses a scheme that is neither http nor https
  // before it judges the signature.
  const Case cases[] = {
      {"http, untrusted", 0, "http", {}, 204, nullptr},
      {"https signed, untrusted header ignored", 0, "https", {"X-Forwarded-Proto: https"}, 401,
       "signature_invalid"},
      {"https, trusted", 1, "https", {"X-Forwarded-Proto: https"}, 204, nullptr},
      {"http, trusted", 1, "http", {"X-Forwarded-Proto: http"}, 204, nullptr},
      {"https signed, trusted but no header", 1, "https", {}, 401, "signature_invalid"},
      {"a forwarded scheme that is none", 1, "http", {"X-Forwarded-Proto: gopher"}, 401,
       "parameter_rejected"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = ask(c.gateway, c.scheme, c.extra);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.problem != nullptr) {
      EXPECT_EQ(r.headers["www-authenticate"], challenge(c.problem));
    } else {
      EXPECT_EQ(r.headers["x-oauth-consumer-key"], kKey);
      EXPECT_EQ(r.headers["x-oauth-token"], kToken);
    }
  }
  // PLAINTEXT (the signature is the secret) only over https.
  for (int which : {0, 1}) {
    SCOPED_TRACE(which == 0 ? "PLAINTEXT, untrusted" : "PLAINTEXT, trusted https");
    // The same request and headers go to both gateways. Gateway 0 ignores the forwarded scheme,
    // takes the request for plain http and rejects the method; gateway 1 takes it for https and
    // accepts.
    Signed req = sign(kOauthlib, "header", "GET", "https://" + kHost + "/p?x=1", kKey, kSecret,
                      kToken, kTokenSecret, {"PLAINTEXT"});
    Reply r = http("GET",
                   "http://127.0.0.1:" + std::to_string(s.gateways[which].port) + "/auth",
                   {"Host: " + kHost, "X-Original-URI: /p?x=1", "X-Forwarded-Proto: https",
                    "Authorization: " + req.authorization});
    EXPECT_EQ(r.status, which == 0 ? 401 : 204) << r.raw;
    if (which == 0) {
      EXPECT_EQ(r.headers["www-authenticate"], challenge("signature_method_rejected"));
    }
  }
  // The client address decides nothing about the verdict, so both gateways answer 204. The
  // difference is in the log, where only the trusting gateway writes the address from the header.
  EXPECT_EQ(ask(1, "http", {"X-Real-IP: 192.0.2.7"}).status, 204);
  EXPECT_NE(s.log(1).find("client=192.0.2.7"), std::string::npos) << s.log(1);
  EXPECT_EQ(ask(0, "http", {"X-Real-IP: 192.0.2.7"}).status, 204);
  EXPECT_EQ(s.log(0).find("192.0.2.7"), std::string::npos) << s.log(0);
  Reply unconfigured =
      http("GET", "http://127.0.0.1:" + std::to_string(s.gateways[0].port) + "/auth",
           {"Host: " + kHost});
  EXPECT_EQ(unconfigured.status, 500);
  EXPECT_NE(s.log(0).find("no X-Original-URI"), std::string::npos);
}

// The gateway serves IPv6 loopback as well (where the machine has it).
TEST_F(Gateway, ListensOnIpv6Loopback) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port field is still 0, so the kernel picks a free port on the IPv6 loopback address. A
  // machine without that address fails here, which leads to the skip below.
  bool has_ipv6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  socklen_t len = sizeof a;
  // Reads back the port the kernel chose. It stays 0 when one of the steps failed, so one test for
  // 0 covers them all.
  int port = has_ipv6 && getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0
                 ? ntohs(a.sin6_port)
                 : 0;
  // The probe has to release the port before the gateway can bind it.
  if (fd >= 0) close(fd);
  if (port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  Stack s;
  write_file(s.credentials, std::string("consumer ") + kKey + " " + kSecret + "\n", 0600);
  // A Child of its own, because start_gateway fills in an IPv4 address. Declared after the Stack,
  // it is destroyed first, so the gateway has ended before its directory is removed.
  Child gateway;
  const std::string log = s.dir + "/gateway6.log";
  ASSERT_TRUE(gateway.start(wrapped({TOOL, "gateway", "--listen", "[::1]:" + std::to_string(port),
                                     "--credentials", s.credentials}),
                            s.dir + "/gateway6.out", log));
  ASSERT_TRUE(wait_for_text(log, "listening on", start_seconds())) << read_all(log);
  e2e::RunResult signed_request =
      e2e::run_program({TOOL, "header", "http://" + kHost + "/six"},
                       {std::string("KELVORIN_CONSUMER_KEY=") + kKey,
                        std::string("KELVORIN_CONSUMER_SECRET=") + kSecret},
                       "", 30);
  ASSERT_EQ(signed_request.status, 0) << signed_request.err;
  // Keeps the whole first line, header name included, because it is handed to curl's -H as it
  // stands.
  std::string authorization = signed_request.out.substr(0, signed_request.out.find('\n'));
  // curl is called directly because http() does not pass -g, which stops curl from reading the
  // brackets of the IPv6 address as a pattern. With the body discarded and -w given, the output is
  // the status code alone.
  e2e::RunResult r = e2e::run_program(
      {"/usr/bin/curl", "-g", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
       "-H", authorization, "-H", "Host: " + kHost, "-H", "X-Original-URI: /six",
       "http://[::1]:" + std::to_string(port) + "/auth"},
      {}, "", 30);
  EXPECT_EQ(r.out, "204") << r.err << read_all(log);
  EXPECT_NE(read_all(log).find("client=::1"), std::string::npos) << read_all(log);
  EXPECT_EQ(gateway.stop(SIGTERM, 15), 0);
}

// Many clients at once, each request sent twice, while the credentials are
// reloaded: every request is let through exactly once. (scripts/test-tsan
// runs this against a gateway built with ThreadSanitizer.)
TEST_F(Gateway, ManyClientsAtOnceWhileReloading) {
  Stack s;
  write_file(s.credentials, std::string("consumer ") + kKey + " " + kSecret + "\ntoken " + kKey +
                                " " + kToken + " " + kTokenSecret + "\n",
             0600);
  ASSERT_TRUE(s.start_gateway(0)) << s.error;
  const int port = s.gateways[0].port;
  // One subrequest on a connection of its own; the status, or -1.
  auto ask = [port](const std::string &authorization) {
    int fd = ports::connect_loopback(port);
    if (fd < 0) return -1;
    timeval timeout = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request = "GET /auth HTTP/1.1\r\nHost: " + kHost +
                          "\r\nX-Original-URI: /many\r\nAuthorization: " + authorization +
                          "\r\nConnection: close\r\n\r\n";
    std::string reply;
    char buf[2048];
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    close(fd);
    // "HTTP/1.1 " is 9 characters long, so the number starts at offset 9. A failed connect, a
    // short write or a reply that is not HTTP all give -1, which is counted in `other`.
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : -1;
  };
  constexpr int kThreads = 8, kEach = 40;
  // Each thread writes only the element with its own number, so the counters need no lock, and the
  // main thread reads them after the joins.
  std::vector<int> passed(kThreads, 0), refused(kThreads, 0), other(kThreads, 0);
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Signed inside the test process, since starting the command 320 times would slow the
        // clients down. Each call makes a new nonce.
        test_support::Text header(oauth_sign_header("GET", ("http://" + kHost + "/many").c_str(),
                                                    nullptr, nullptr, 0, METHOD_HMAC_SHA1, nullptr,
                                                    kKey, kSecret, kToken, kTokenSecret));
        // The second sending starts after the first was answered, so its nonce is already recorded
        // and the expected pair is one 204 and one 401.
        for (int twice = 0; twice < 2; ++twice) {
          int status = ask(header.get());
          (status == 204 ? passed : status == 401 ? refused : other)[t]++;
        }
      }
    });
  // Ten reloads spread over about 300 ms, while the clients are at work. A reload that dropped the
  // stored nonces would let a replay through, and one that left a moment without credentials would
  // refuse a good request.
  for (int i = 0; i < 10; ++i) {
    kill(s.gateways[0].child.pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  for (std::thread &c : clients) c.join();
  for (int t = 0; t < kThreads; ++t) {
    // Each client signs 40 requests and sends them twice: 40 must pass and 40 must be refused. A
    // good request refused for a moment would raise the second count, and any other status shows
    // in `other`.
    EXPECT_EQ(passed[t], kEach) << "client " << t;
    EXPECT_EQ(refused[t], kEach) << "client " << t;
    EXPECT_EQ(other[t], 0) << "client " << t;
  }
  EXPECT_TRUE(s.gateways[0].child.running()) << s.log();
  // Status 0 is part of the check: under ThreadSanitizer a reported race makes the process end
  // with a different status by default.
  EXPECT_EQ(s.gateways[0].child.stop(SIGTERM, 30), 0) << s.log();
}

// kelvorin verify --nonce-store checks against the store the gateways use;
// a URL with a password comes from a file and never shows.
TEST_F(Gateway, VerifyWithTheNonceStoreSharesTheGatewaysNonces) {
  if (access(kRedis, X_OK) != 0) FAIL() << "redis-server is missing: run scripts/setup --test";
  Stack s;
  write_file(s.credentials, std::string("consumer ") + kKey + " " + kSecret + "\n", 0600);
  const std::string password = "redis-pass~9";
  s.redis_port = ports::free_loopback_port();
  s.redis.start({kRedis, "--port", std::to_string(s.redis_port), "--bind", "127.0.0.1", "--save",
                 "", "--appendonly", "no", "--dir", s.dir, "--daemonize", "no", "--requirepass",
                 password},
                s.dir + "/redis.out", s.dir + "/redis.err");
  // Connecting needs no password, so this works for a server that will demand one for its
  // commands.
  ASSERT_TRUE(wait_for_port(s.redis_port, 10));
  const std::string url_file = s.dir + "/redis-url";
  write_file(url_file, "redis://:" + password + "@127.0.0.1:" + std::to_string(s.redis_port) + "\n",
             0600);
  const std::string wrong_file = s.dir + "/redis-url-wrong";
  write_file(wrong_file, "redis://:not-it@127.0.0.1:" + std::to_string(s.redis_port) + "\n", 0600);
  const std::string open_file = s.dir + "/redis-url-open";
  write_file(open_file, "redis://127.0.0.1:1\n", 0644);
  ASSERT_TRUE(s.start_gateway(0, {"--nonce-store", "@" + url_file})) << s.error;

  Signed req = sign(kOauthlib, "header", "GET", "http://" + kHost + "/v?a=1", kKey, kSecret, "",
                    "");
  // The complete request as text, given to the command as its input. It is the same for each step
  // below, so the outcome can differ only through the store.
  const std::string raw =
      "GET /v?a=1 HTTP/1.1\r\nHost: " + kHost + "\r\nAuthorization: " + req.authorization +
      "\r\n\r\n";
  const std::vector<std::string> env = {std::string("KELVORIN_CONSUMER_KEY=") + kKey,
                                        std::string("KELVORIN_CONSUMER_SECRET=") + kSecret};
  auto verify = [&](const std::string &store) {
    return e2e::run_program({TOOL, "verify", "--raw", "--nonce-store", store}, env, raw, 30);
  };
  struct Step {
    const char *label;
    std::string store;
    int status;
    const char *out;
  };
  // The order matters: the first step records the nonce and the second must find it. The next two
  // have the same valid signature but no store that answers, and must not report "verified". The
  // last is refused for the mode of its file with status 2 and no verdict at all.
  const Step steps[] = {
      {"first", "@" + url_file, 0, "verified\n"},
      {"again", "@" + url_file, 1, "replayed nonce\n"},
      {"a wrong password", "@" + wrong_file, 1, "replay check unavailable\n"},
      {"nothing listening", "redis://127.0.0.1:1", 1, "replay check unavailable\n"},
      {"a URL file others may read", "@" + open_file, 2, ""},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.label);
    e2e::RunResult r = verify(step.store);
    EXPECT_EQ(r.status, step.status) << r.err;
    EXPECT_EQ(r.out, step.out);
    EXPECT_EQ(r.err.find(password), std::string::npos);
  }
  // The gateway sees the nonce verify recorded.
  Reply at_gateway = ask_gateway(s.gateways[0].port, req);
  EXPECT_EQ(at_gateway.status, 401) << at_gateway.raw;
  EXPECT_EQ(at_gateway.headers["www-authenticate"], challenge("nonce_used"));
  EXPECT_EQ(s.log().find(password), std::string::npos) << "the password in the log";
}

// The shipped unit is one systemd accepts (when systemd-analyze is there).
TEST_F(Gateway, ShippedUnitVerifies) {
  const char *analyze = "/usr/bin/systemd-analyze";
  if (access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  Stack s;
  std::string unit = read_all(kSource + "/examples/kelvorin-gateway.service");
  // systemd-analyze also checks that the program in ExecStart exists and can be run, so the path
  // of the built command takes the place of the installed one.
  ASSERT_TRUE(fill(&unit, "/usr/bin/kelvorin", TOOL));
  // The name must keep its ".service" ending, because systemd tells the type of a unit by it.
  const std::string path = s.dir + "/kelvorin-gateway.service";
  write_file(path, unit, 0644);
  e2e::RunResult r = e2e::run_program({analyze, "verify", "--man=no", path}, {}, "", 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
