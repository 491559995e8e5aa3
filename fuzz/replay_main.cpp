// SPDX-License-Identifier: MIT
// Runs a libFuzzer target over files and directories of inputs without
// libFuzzer, so that CTest replays the committed corpus in every build. A
// target reports a broken property by aborting, which fails the run.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

void collect(const std::string &path, std::vector<std::string> *files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "replay: cannot stat %s\n", path.c_str());
    exit(2);
  }
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) {
    fprintf(stderr, "replay: cannot open %s\n", path.c_str());
    exit(2);
  }
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    collect(path + "/" + entry->d_name, files);
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) collect(argv[i], &files);
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  std::vector<uint8_t> input;
  for (const std::string &file : files) {
    if (!read_file(file, &input)) {
      fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      return 2;
    }
    fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), input.size());
    // A private copy of exactly the input's size, so that a read past its
    // end shows under AddressSanitizer as it would under libFuzzer.
    uint8_t *copy = static_cast<uint8_t *>(malloc(input.size() ? input.size() : 1));
    if (!input.empty()) memcpy(copy, input.data(), input.size());
    LLVMFuzzerTestOneInput(copy, input.size());
    free(copy);
  }
  fprintf(stderr, "replay: %zu inputs passed\n", files.size());
  return 0;
}
