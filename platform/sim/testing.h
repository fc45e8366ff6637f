// Test support for simulation tests: a fixture that runs each test on a
// fresh simulation kernel over an in-memory store. The kernel prints the
// command that replays the test when it starts, and the fixture prints it
// again when the test fails:
//   SIM_SEED=<seed> <test binary> --gtest_filter=<Suite.Test>
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/sim/sim_kernel.h"
#include "platform/store/store.h"

namespace velto::platform::sim {

// "Suite.Test" of the running gtest test, or "" outside one.
inline std::string current_test_filter() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return {};
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Seeds for a sweep: the variable (SIM_SEEDS unless the sweep names its
// own), as first-last or one seed, overrides the test's own range, and
// SIM_SEED=<seed> runs that one seed, so that a sweep's replay command
// replays the seed that failed.
inline std::pair<uint64_t, uint64_t> seed_range(uint64_t first, uint64_t last,
                                                const char* variable = "SIM_SEEDS") {
  if (const char* env = std::getenv("SIM_SEED"); env && *env) {
    const uint64_t seed = std::strtoull(env, nullptr, 0);
    return {seed, seed};
  }
  if (const char* env = std::getenv(variable); env && *env) {
    unsigned long long a = 0, b = 0;
    const int read = std::sscanf(env, "%llu-%llu", &a, &b);
    if (read == 2) return {std::min(a, b), std::max(a, b)};
    if (read == 1) return {a, a};
  }
  return {first, last};
}

// A kernel for one seed of such a sweep: it does not announce itself (the
// sweep names a failing seed with replay_hint()), and its replay command
// names the running test.
inline SimOptions sweep_options(uint64_t seed) {
  return SimOptions{.seed = seed, .replay_filter = current_test_filter(), .announce_seed = false};
}

class SimTest : public ::testing::Test {
 protected:
  SimTest() : store_(store::Store::open(":memory:")) {}

  void SetUp() override {
    SimOptions o = options();
    if (o.replay_filter.empty()) o.replay_filter = current_test_filter();
    kernel_ = std::make_unique<SimKernel>(store_, std::move(o));
  }

  // A test that failed has its first failure reported, not the leaks that
  // its early return left behind.
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "simulation seed %llu: replay with %s\n",
                   static_cast<unsigned long long>(kernel_->seed()),
                   kernel_->replay_hint().c_str());
      kernel_->set_leak_check(false);
    }
    kernel_.reset();
  }

  virtual SimOptions options() { return {}; }

  SimKernel& kernel() { return *kernel_; }
  store::Store& store() { return store_; }

 private:
  store::Store store_;
  std::unique_ptr<SimKernel> kernel_;
};

}  // namespace velto::platform::sim
