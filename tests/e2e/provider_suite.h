// SPDX-License-Identifier: MIT
// A GoogleTest fixture for suites that share one local provider: started
// before the suite's first test, stopped after its last. Each suite names
// itself as the template argument, so each gets a provider of its own.
#ifndef KELVORIN_TESTS_E2E_PROVIDER_SUITE_H
#define KELVORIN_TESTS_E2E_PROVIDER_SUITE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "provider.h"

namespace e2e {

template <typename Suite>
class ProviderSuite : public ::testing::Test {
 protected:
  static inline Provider provider;
  static inline std::string start_error;

  static void SetUpTestSuite() {
    // The library reads these at each request: no test waits for ever.
    setenv("CURLOPT_TIMEOUT", "20", 1);
    setenv("CURLOPT_CONNECTTIMEOUT", "5", 1);
    if (!start_provider(&provider, &start_error)) stop_provider(&provider);
  }
  static void TearDownTestSuite() { stop_provider(&provider); }
  void SetUp() override { ASSERT_TRUE(start_error.empty()) << start_error; }
};

}  // namespace e2e

#endif
