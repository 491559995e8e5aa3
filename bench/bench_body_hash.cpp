// SPDX-License-Identifier: MIT
// oauth_body_hash_file() against `openssl dgst -sha1` on the same file,
// from 1 KiB to 256 MiB. Files live in a temporary directory removed at the
// end; the first check reads each one, so the timed runs hit the page cache.
#include "bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kelvorin.h"

// Times the library's file body hash against a spawned openssl process working on the same file.
// register_body_hash_benchmarks registers the two side by side for each size, and both get their
// path from file_of_size, which writes a file on first use. They also share one check key per
// size, so whichever runs first verifies the digest for both. The files and temp_dir persist
// across benchmarks until body_hash_cleanup, which has to come after the last run.
extern char **environ;

namespace {

// Stays empty until file_of_size makes the directory; body_hash_cleanup takes empty as nothing to
// remove.
std::string temp_dir;
// Maps a size to its path. Map nodes don't move when others are added, so the references
// file_of_size returns stay valid.
std::map<size_t, std::string> files;

// Records the path even when the file could not be written; check_file notices that by comparing
// the size on disk.
const std::string &file_of_size(size_t size) {
  auto it = files.find(size);
  if (it != files.end()) return it->second;
  if (temp_dir.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvorin-bench-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and tmpl then holds the
    // real directory name.
    if (mkdtemp(&tmpl[0])) temp_dir = tmpl;
  }
  std::string path = temp_dir + "/body-" + std::to_string(size);
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f) {
    // One pseudo-random mebibyte is written repeatedly: a 16 MiB file holds it 16 times, a 1 KiB
    // file only its first 1024 bytes.
    std::string chunk(1u << 20, '\0');
    uint64_t x = 0x243F6A8885A308D3ull;
    for (size_t i = 0; i < chunk.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      chunk[i] = static_cast<char>(x);
    }
    for (size_t left = size; left > 0;) {
      size_t n = left < chunk.size() ? left : chunk.size();
      std::fwrite(chunk.data(), 1, n, f);
      left -= n;
    }
    std::fclose(f);
  }
  return files.emplace(size, path).first->second;
}

// `openssl dgst -sha1 -binary FILE`, its output read back.
std::string openssl_digest(const std::string &path) {
  std::string cmd = "openssl dgst -sha1 -binary '" + path + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "";
  unsigned char md[64];
  size_t n = std::fread(md, 1, sizeof md, p);
  pclose(p);
  return reference::base64(md, n);
}

bool run_openssl_dgst(const std::string &path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the child's stdout, which would otherwise mix with the benchmark report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char *argv[] = {"openssl", "dgst", "-sha1", path.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool check_file(size_t size, std::string &why) {
  const std::string &path = file_of_size(size);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) {
    why = "could not write " + path;
    return false;
  }
  // The library returns the whole parameter, name included, so the expected text needs the same
  // prefix.
  std::string want = "oauth_body_hash=" + openssl_digest(path);
  char *got = oauth_body_hash_file(path.c_str());
  bool ok = got && want == got;
  if (!ok)
    why = std::string("oauth_body_hash_file gave \"") + (got ? got : "(null)") +
          "\", openssl dgst \"" + want + "\"";
  std::free(got);
  // The in-memory variant is compared only up to 16 MiB, which spares loading the 256 MiB file
  // whole.
  if (ok && size <= (16u << 20)) {
    std::string data(size, '\0');
    FILE *f = std::fopen(path.c_str(), "rb");
    size_t n = f ? std::fread(&data[0], 1, size, f) : 0;
    if (f) std::fclose(f);
    char *mem = oauth_body_hash_data(n, data.data());
    ok = n == size && want == mem;
    if (!ok) why = "oauth_body_hash_data differs from oauth_body_hash_file";
    std::free(mem);
  }
  return ok;
}

void bm_body_hash_file(benchmark::State &state, size_t size) {
  if (!bench_check_once(state, "body hash " + std::to_string(size),
                        [&](std::string &why) { return check_file(size, why); }))
    return;
  const std::string &path = file_of_size(size);
  for (auto _ : state) {
    char *h = oauth_body_hash_file(path.c_str());
    benchmark::DoNotOptimize(h);
    std::free(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void bm_openssl_dgst(benchmark::State &state, size_t size) {
  if (!bench_check_once(state, "body hash " + std::to_string(size),
                        [&](std::string &why) { return check_file(size, why); }))
    return;
  const std::string &path = file_of_size(size);
  for (auto _ : state) {
    // Each iteration includes starting and reaping a process, a cost that dominates small files
    // and fades in large ones.
    if (!run_openssl_dgst(path)) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace

void register_body_hash_benchmarks() {
  const size_t sizes[] = {1u << 10, 64u << 10, 1u << 20, 16u << 20, 256u << 20};
  for (size_t size : sizes) {
    if (g_smoke && size > (1u << 20)) continue;
    std::string s = std::to_string(size);
    // The child process's time is not this process's CPU time: wall clock.
    benchmark::RegisterBenchmark(("body_hash/oauth_body_hash_file/" + s).c_str(), bm_body_hash_file,
                                 size)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("body_hash/openssl_dgst/" + s).c_str(), bm_openssl_dgst, size)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

void body_hash_cleanup() {
  // rmdir removes only an empty directory, so the files go first.
  for (const auto &f : files) unlink(f.second.c_str());
  if (!temp_dir.empty()) rmdir(temp_dir.c_str());
}
