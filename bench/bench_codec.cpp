// SPDX-License-Identifier: MIT
// Percent-encoding and Base64 from 1 KiB to 16 MiB, in bytes per second of
// input: a linear coder shows the same rate at every size.
#include "bench_util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kelvorin.h"

namespace {

// Bytes 1 to 255 (no NUL: the encoder measures texts), so that about a
// quarter of them are unreserved and the rest need escaping.
std::string random_text(size_t size) {
  std::string s(size, 'a');
  // Mixing in the size gives each size its own text, while the same size yields the same text on
  // every run.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 7;
    x ^= x >> 9;
    s[i] = static_cast<char>(1 + x % 255);
  }
  return s;
}

// Compares one result with the reference before timing. The loop covers the allocation of the
// result and its release as well as the encoding.
void bm_escape(benchmark::State &state, size_t size) {
  const std::string in = random_text(size);
  if (!bench_check_once(state, "escape " + std::to_string(size), [&](std::string &why) {
        char *e = oauth_url_escape(in.c_str());
        bool ok = reference::escape(in) == e;
        std::free(e);
        if (!ok) why = "oauth_url_escape differs from the reference";
        return ok;
      }))
    return;
  for (auto _ : state) {
    char *e = oauth_url_escape(in.c_str());
    benchmark::DoNotOptimize(e);
    std::free(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void bm_unescape(benchmark::State &state, size_t size) {
  const std::string in = random_text(size);
  // The reference produces the escaped text, so a mistake in the library's encoder can't hide one
  // in its decoder.
  const std::string escaped = reference::escape(in);
  if (!bench_check_once(state, "unescape " + std::to_string(size), [&](std::string &why) {
        size_t n = 0;
        char *d = oauth_url_unescape(escaped.c_str(), &n);
        // The length is compared first, so memcmp runs only when both sides hold n bytes.
        bool ok = n == in.size() && std::memcmp(d, in.data(), n) == 0;
        std::free(d);
        if (!ok) why = "oauth_url_unescape does not give the input back";
        return ok;
      }))
    return;
  for (auto _ : state) {
    char *d = oauth_url_unescape(escaped.c_str(), nullptr);
    benchmark::DoNotOptimize(d);
    std::free(d);
  }
  // The rate counts the escaped text, which is what the decoder reads. It is longer than the
  // original, since an escaped byte takes three characters.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(escaped.size()));
}

void bm_encode_base64(benchmark::State &state, size_t size) {
  const std::string in = random_text(size);
  const auto *data = reinterpret_cast<const unsigned char *>(in.data());
  if (!bench_check_once(state, "b64 encode " + std::to_string(size), [&](std::string &why) {
        // The library takes the length as an int; the largest size registered, 16 MiB, fits
        // easily.
        char *e = oauth_encode_base64(static_cast<int>(size), data);
        bool ok = reference::base64(data, size) == e;
        std::free(e);
        if (!ok) why = "oauth_encode_base64 differs from EVP_EncodeBlock";
        return ok;
      }))
    return;
  for (auto _ : state) {
    char *e = oauth_encode_base64(static_cast<int>(size), data);
    benchmark::DoNotOptimize(e);
    std::free(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void bm_decode_base64(benchmark::State &state, size_t size) {
  const std::string in = random_text(size);
  const std::string text =
      reference::base64(reinterpret_cast<const unsigned char *>(in.data()), size);
  // The decoder writes into a buffer the caller supplies. Base64 turns 3 bytes into 4 characters,
  // so a buffer as long as the text has room to spare: 1024 bytes become 1368 characters, and the
  // buffer is 1371.
  std::string out(text.size() + 3, '\0');
  auto *dest = reinterpret_cast<unsigned char *>(&out[0]);
  if (!bench_check_once(state, "b64 decode " + std::to_string(size), [&](std::string &why) {
        int n = oauth_decode_base64(dest, text.c_str());
        bool ok = n == static_cast<int>(size) && std::memcmp(dest, in.data(), size) == 0;
        if (!ok) why = "oauth_decode_base64 does not give the input back";
        return ok;
      }))
    return;
  for (auto _ : state) {
    // The same buffer is overwritten in every iteration, so unlike the other three benchmarks this
    // one has no result to free.
    int n = oauth_decode_base64(dest, text.c_str());
    benchmark::DoNotOptimize(n);
  }
  // As with unescaping, the rate is per byte of encoded text, about 4/3 of the decoded size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

}  // namespace

void register_codec_benchmarks() {
  const size_t sizes[] = {1u << 10, 16u << 10, 256u << 10, 1u << 20, 16u << 20};
  for (size_t size : sizes) {
    // A smoke run keeps 1 KiB, 16 KiB and 256 KiB and drops the two larger sizes.
    if (g_smoke && size > (256u << 10)) continue;
    std::string s = std::to_string(size);
    benchmark::RegisterBenchmark(("codec/url_escape/" + s).c_str(), bm_escape, size);
    benchmark::RegisterBenchmark(("codec/url_unescape/" + s).c_str(), bm_unescape, size);
    benchmark::RegisterBenchmark(("codec/encode_base64/" + s).c_str(), bm_encode_base64, size);
    benchmark::RegisterBenchmark(("codec/decode_base64/" + s).c_str(), bm_decode_base64, size);
  }
}
