// SPDX-License-Identifier: MIT
//
// cpp_client: the three-legged flow, then a signed JSON POST, with the C++
// interface. It prints the URL to open, reads the verifier the service
// shows, and posts a note with the access token it got.
//
//   KELVORIN_CONSUMER_KEY=... KELVORIN_CONSUMER_SECRET=... ./cpp_client https://api.example.com
//
// Build against an installed kelvorin with:
//
//   c++ -std=c++17 cpp_client.cpp $(pkg-config --cflags --libs kelvorin) -o cpp_client
#include <kelvorin.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char **argv) try {
  const char *key = std::getenv("KELVORIN_CONSUMER_KEY");
  const char *secret = std::getenv("KELVORIN_CONSUMER_SECRET");
  if (argc != 2 || key == nullptr || secret == nullptr) {
    std::cerr << "usage: KELVORIN_CONSUMER_KEY=... KELVORIN_CONSUMER_SECRET=... cpp_client URL\n";
    return 2;
  }
  const std::string base = argv[1];
  kelvorin::client api(kelvorin::credentials(key, secret), kelvorin::method::hmac_sha256);

  const kelvorin::token request = api.request_token(base + "/oauth/request_token", "oob");
  std::cout << "open " << kelvorin::authorize_url(base + "/oauth/authorize", request) << std::endl;
  std::string verifier;
  std::getline(std::cin, verifier);
  api.use_token(api.access_token(base + "/oauth/access_token", request, verifier));

  const kelvorin::response reply =
      api.post(base + "/notes", "application/json", R"({"text":"hello from C++"})");
  std::cout << reply.status << ' ' << reply.body;
  return reply.status == 200 ? 0 : 1;
} catch (const kelvorin::error &e) {
  std::cerr << "cpp_client: " << e.what() << '\n';
  return 1;
}
