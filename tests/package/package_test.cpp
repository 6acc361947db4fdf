// SPDX-License-Identifier: MIT
// What a user or a distribution gets: the files an install puts in place and takes away again,
// the man page as mandoc checks it, the licence line in every source, and the Debian package as
// lintian and apt take it, with the installed program run on a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const std::string Source = SOURCE_FOLDER;

bool IsFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Every file of the installed set, relative to the prefix; VOLSER.COM where the compiler made it.
std::vector<std::string> InstalledFiles() {
  std::vector<std::string> files = {"bin/volser", "share/man/man1/volser.1.gz", "share/doc/volser/copyright",
                                    "share/doc/volser/changelog.gz"};
  if (*VOLSER_COM) files.push_back("share/volser/VOLSER.COM");
  return files;
}

TEST(Install, PutsEveryFileUnderDestdirAndPrefixAndUninstallTakesThemAway) {
  images::ScratchFolder folder;
  const std::string root = folder.Path("root"), prefix = "/opt/volser-test";
  const images::CommandResult installed =
      images::Run("DESTDIR='" + root + "' cmake --install '" + BUILD_FOLDER + "' --prefix " + prefix);
  ASSERT_EQ(installed.ExitCode, 0) << installed.Output;
  for (const std::string& file : InstalledFiles()) EXPECT_TRUE(IsFile(root + prefix + "/" + file)) << file;
  EXPECT_EQ(access((root + prefix + "/bin/volser").c_str(), X_OK), 0);
  if (*VOLSER_COM) {
    EXPECT_EQ(images::ReadFile(root + prefix + "/share/volser/VOLSER.COM"), images::ReadFile(VOLSER_COM));
  }
  const images::CommandResult manual = images::Run("zcat '" + root + prefix + "/share/man/man1/volser.1.gz'");
  const std::vector<uint8_t> page = images::ReadFile(Source + "/volser.1");
  EXPECT_EQ(manual.Output, std::string(page.begin(), page.end()));

  const images::CommandResult removed =
      images::Run("make -s -C '" + Source + "' uninstall DESTDIR='" + root + "' PREFIX=" + prefix);
  ASSERT_EQ(removed.ExitCode, 0) << removed.Output;
  const images::CommandResult left = images::Run("find '" + root + "' -type f");
  EXPECT_EQ(left.Output, "") << "uninstall left these behind";
}

TEST(ManPage, MandocFindsNothingToSayEvenOnStyle) {
  const images::CommandResult lint = images::Run("mandoc -T lint -W style '" + Source + "/volser.1'");
  EXPECT_EQ(lint.ExitCode, 0) << lint.Output;
  EXPECT_EQ(lint.Output, "");
}

TEST(Licence, EverySourceScriptAndBuildFileCarriesTheSpdxLine) {
  if (images::Run("git -C '" + Source + "' rev-parse --git-dir").ExitCode != 0) {
    GTEST_SKIP() << "not a git checkout: the file list comes from git";
  }
  // Data that cannot hold a comment: seeds, npm's manifests, and the prose.
  const images::CommandResult lacking = images::Run(
      "cd '" + Source + "' && git ls-files | grep -v -e '^fuzz/corpus/' -e '\\.json$' -e '\\.md$' -e '\\.txt$' "
      "-e '^LICENSE$' -e '^packaging/copyright$' -e '^packaging/changelog$' | "
      "while read -r file; do head -n 3 \"$file\" | grep -q 'SPDX-License-Identifier: MIT' || echo \"$file\"; done");
  EXPECT_EQ(lacking.Output, "") << "files without the licence line";
  const images::CommandResult lists = images::Run("grep -L 'SPDX-License-Identifier: MIT' '" + Source +
                                                  "'/tools/packages/*.txt '" + Source + "'/CMakeLists.txt");
  EXPECT_EQ(lists.Output, "");
}

// The .deb that tools/make-deb built for this run (the fixture before these tests).
std::string Package() {
  const images::CommandResult found = images::Run("ls '" BUILD_FOLDER "'/deb/volser_*.deb");
  std::string path = found.Output.substr(0, found.Output.find('\n'));
  return found.ExitCode == 0 ? path : "";
}

TEST(DebianPackage, LintianReportsNoErrorsAndNoWarnings) {
  const std::string deb = Package();
  ASSERT_FALSE(deb.empty()) << "no package was built";
  const images::CommandResult lint = images::Run("lintian --no-tag-display-limit '" + deb + "' 2>/dev/null");
  std::istringstream lines(lint.Output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
  }
  const images::CommandResult fields = images::Run("dpkg-deb -f '" + deb + "' Depends Section");
  EXPECT_NE(fields.Output.find("libc6"), std::string::npos) << "Depends is computed: " << fields.Output;
  EXPECT_NE(fields.Output.find("Section: utils"), std::string::npos) << fields.Output;
  const images::CommandResult contents = images::Run("dpkg-deb -c '" + deb + "'");
  for (const std::string& file : InstalledFiles()) {
    EXPECT_NE(contents.Output.find("./usr/" + file), std::string::npos) << file;
  }
  // Debian policy: dynamically linked, so that a library's fix reaches the program.
  const images::CommandResult linked = images::Run("dpkg-deb --fsys-tarfile '" + deb +
                                                   "' | tar -xO ./usr/bin/volser > '" BUILD_FOLDER
                                                   "/deb/extracted-volser' && readelf -d '" BUILD_FOLDER
                                                   "/deb/extracted-volser'");
  EXPECT_NE(linked.Output.find("(NEEDED)"), std::string::npos) << linked.Output;
}

TEST(DebianPackage, InstalledByAptShowsTheSerialOnATerminalAndRemovesCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  const std::string deb = Package();
  ASSERT_FALSE(deb.empty()) << "no package was built";
  const images::CommandResult installed =
      images::Run("DEBIAN_FRONTEND=noninteractive apt-get install -y '" + deb + "'");
  ASSERT_EQ(installed.ExitCode, 0) << installed.Output;
  for (const std::string& file : InstalledFiles()) EXPECT_TRUE(IsFile("/usr/" + file)) << file;

  images::ScratchFolder folder;
  const std::string image = images::MakeVolume(folder, "c.img", 32, 0x12AB34CD, 65536);
  {
    TerminalSession::Setting setting;
    setting.Program = "/usr/bin/volser";
    TerminalSession session({"--drive", "C=" + image}, setting);
    EXPECT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type("c");
    EXPECT_TRUE(session.WaitFor("Your C:\\ Drive's Serial is:- 12AB34CD"));
    session.Type("n");
    EXPECT_EQ(session.WaitForExit(), 0);
  }
  const images::CommandResult removed = images::Run("DEBIAN_FRONTEND=noninteractive apt-get purge -y volser");
  EXPECT_EQ(removed.ExitCode, 0) << removed.Output;
  EXPECT_FALSE(IsFile("/usr/bin/volser"));
}

}  // namespace
