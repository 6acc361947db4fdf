// SPDX-License-Identifier: MIT
// `make deb` as a user runs it: in a git clone of its own, with the package's build running its
// tests, as nobody's test harness does otherwise (the other package tests build the package
// without its tests, from this checkout).
#include <gtest/gtest.h>

#include "tests/host/test_images.h"

namespace {

const std::string Source = SOURCE_FOLDER;

TEST(MakeDeb, BuildsAndChecksThePackageFromAFreshGitCloneWithTheBuildsOwnTests) {
  const images::CommandResult top = images::Run("git -C '" + Source + "' rev-parse --show-toplevel 2>&1");
  if (top.ExitCode != 0 || top.Output != Source + "\n") GTEST_SKIP() << "not a git checkout: there is nothing to clone";
  const images::CommandResult packages = images::Run("'" + Source + "/tools/ensure-packages' build test package 2>&1");
  if (packages.ExitCode != 0) GTEST_SKIP() << "the package sets are not installed: " << packages.Output;
  images::ScratchFolder folder;
  const std::string clone = folder.Path("volser");
  // The clone holds what is committed; the work tree's changes go over it, as make-deb copies them.
  const images::CommandResult cloned = images::Run(
      "git clone -q '" + Source + "' '" + clone + "' && cd '" + Source +
      "' && git ls-files --cached --others --exclude-standard | while read -r file; do [ -e \"$file\" ] && echo "
      "\"$file\"; done | tar -cf - -T - | tar -x -C '" +
      clone + "'");
  ASSERT_EQ(cloned.ExitCode, 0) << cloned.Output;

  const images::CommandResult built = images::Run(
      "env -u DEB_BUILD_OPTIONS -u MAKEFLAGS -u MFLAGS make -C '" + clone + "' deb >'" + folder.Path("make-deb.log") +
      "' 2>&1; status=$?; tail -n 40 '" + folder.Path("make-deb.log") + "'; exit $status");
  ASSERT_EQ(built.ExitCode, 0) << built.Output;
  EXPECT_NE(built.Output.find("lintian --pedantic -I finds nothing"), std::string::npos) << built.Output;
  EXPECT_NE(built.Output.find("make-deb: built volser_"), std::string::npos) << built.Output;
  // The build's own tests ran, and the DOS package made on the way holds the sources.
  EXPECT_EQ(images::Run("grep -q '^100% tests passed' '" + folder.Path("make-deb.log") + "'").ExitCode, 0)
      << "the package's build ran no tests, or not all passed";
  const images::CommandResult sources =
      images::Run("cd '" + clone +
                  "'/build-deb/volser-*/obj-*/ && unzip -p volser-dos.zip SOURCE/VOLSER/SOURCES.ZIP >s.zip && "
                  "echo && unzip -Z1 s.zip && rm s.zip");
  ASSERT_EQ(sources.ExitCode, 0) << sources.Output;
  for (const char* file : {"\nMakefile\n", "\nvolser.1\n", "\ndebian/rules\n", "\nplatform/dos/start.S\n"}) {
    EXPECT_NE(sources.Output.find(file), std::string::npos) << file << "is missing from the sources:\n"
                                                            << sources.Output;
  }
  EXPECT_EQ(sources.Output.find("\nobj-"), std::string::npos) << sources.Output;
}

}  // namespace
