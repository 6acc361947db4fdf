// SPDX-License-Identifier: MIT
// Cases of every outcome, for run_suite's own tests to pick from by --gtest_filter.
#include <gtest/gtest.h>

#include <cstdlib>

TEST(Probe, Passes) { EXPECT_EQ(1 + 1, 2); }
TEST(Probe, Fails) { EXPECT_EQ(1 + 1, 3); }
TEST(Probe, Skips) { GTEST_SKIP() << "nothing to run it on"; }
TEST(Probe, SkipsToo) { GTEST_SKIP() << "nothing to run this on either"; }
TEST(Probe, Crashes) { std::abort(); }
