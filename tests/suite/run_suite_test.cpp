// SPDX-License-Identifier: MIT
// run_suite on a GoogleTest program of ours: a suite is skipped only when all of it skipped, and
// one failed case fails it, whatever else skipped.
#include <gtest/gtest.h>

#include "tests/host/test_images.h"

namespace {

struct SuiteCase {
  const char* Name;
  const char* Filter;  // the probe's cases that run
  int ExitCode;        // 0 passed, 77 skipped, 1 failed
  const char* Summary;
};

void PrintTo(const SuiteCase& test, std::ostream* out) { *out << test.Name; }

class RunSuite : public testing::TestWithParam<SuiteCase> {};

TEST_P(RunSuite, ToldByGoogleTestsOwnReport) {
  const images::CommandResult run =
      images::Run(std::string("'" RUN_SUITE "' '" SUITE_PROBE "' --gtest_filter='") + GetParam().Filter + "' 2>&1");
  EXPECT_EQ(run.ExitCode, GetParam().ExitCode) << run.Output;
  EXPECT_NE(run.Output.find(GetParam().Summary), std::string::npos) << run.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunSuite,
    testing::Values(
        SuiteCase{"AllPassed", "Probe.Passes", 0, "volser suite suite_probe: 1 cases, 1 passed, 0 failed, 0 skipped"},
        SuiteCase{"SomeSkipped", "Probe.Passes:Probe.Skips", 0,
                  "volser suite suite_probe skipped Probe.Skips: nothing to run it on"},
        SuiteCase{"AllSkipped", "Probe.Skips*", 77, "volser suite suite_probe: 2 cases, 0 passed, 0 failed, 2 skipped"},
        SuiteCase{"OneSkippedOneFailed", "Probe.Skips:Probe.Fails", 1,
                  "volser suite suite_probe: 2 cases, 0 passed, 1 failed, 1 skipped"},
        SuiteCase{"Failed", "Probe.Fails:Probe.Passes", 1, "1 passed, 1 failed"},
        SuiteCase{"Crashed", "Probe.Skips:Probe.Crashes", 1, "volser suite suite_probe: no report"},
        SuiteCase{"NoCaseRan", "Probe.NoSuchCase", 1, "volser suite suite_probe: 0 cases"}),
    [](const testing::TestParamInfo<SuiteCase>& info) { return std::string(info.param.Name); });

}  // namespace
