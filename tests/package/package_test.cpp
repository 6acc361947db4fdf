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
                                    "share/doc/volser/changelog.gz", "share/bash-completion/completions/volser"};
  if (*VOLSER_COM) files.push_back("share/volser/VOLSER.COM");
  return files;
}

TEST(Install, PutsEveryFileUnderDestdirAndPrefixAndUninstallTakesThemAway) {
  images::ScratchFolder folder;
  const std::string root = folder.Path("root"), prefix = "/opt/volser-test";
  // make install's own step after the build, on this build.
  const images::CommandResult installed = images::Run(
      "make -s -C '" + Source + "' install-built BUILD='" BUILD_FOLDER "' DESTDIR='" + root + "' PREFIX=" + prefix);
  ASSERT_EQ(installed.ExitCode, 0) << installed.Output;
  for (const std::string& file : InstalledFiles()) EXPECT_TRUE(IsFile(root + prefix + "/" + file)) << file;
  EXPECT_EQ(access((root + prefix + "/bin/volser").c_str(), X_OK), 0);
  // Stripped: the build's program keeps its debugging information, the installed one does not.
  EXPECT_NE(images::Run("readelf -S '" VOLSER_BINARY "'").Output.find(".debug_info"), std::string::npos);
  const images::CommandResult sections = images::Run("readelf -S '" + root + prefix + "/bin/volser'");
  EXPECT_EQ(sections.Output.find(".debug_info"), std::string::npos) << "installed with its debugging information";
  EXPECT_EQ(images::Run("'" + root + prefix + "/bin/volser' --version").ExitCode, 0);
  if (*VOLSER_COM) {
    EXPECT_EQ(images::ReadFile(root + prefix + "/share/volser/VOLSER.COM"), images::ReadFile(VOLSER_COM));
  }
  const images::CommandResult manual = images::Run("zcat '" + root + prefix + "/share/man/man1/volser.1.gz'");
  const std::vector<uint8_t> page = images::ReadFile(BUILD_FOLDER "/volser.1");
  EXPECT_EQ(manual.Output, std::string(page.begin(), page.end()));

  const images::CommandResult removed =
      images::Run("make -s -C '" + Source + "' uninstall DESTDIR='" + root + "' PREFIX=" + prefix);
  ASSERT_EQ(removed.ExitCode, 0) << removed.Output;
  const images::CommandResult left = images::Run("find '" + root + "' -type f");
  EXPECT_EQ(left.Output, "") << "uninstall left these behind";
}

// The version is the project's, written once in CMakeLists.txt; the Debian changelog must name
// the same, and the build writes it into the program, the man page and the DOS package's LSM.
TEST(Version, TheChangelogTheProgramAndTheManPageSayTheProjectsVersion) {
  const images::CommandResult changelog = images::Run("head -n 1 '" + Source + "/debian/changelog'");
  EXPECT_EQ(changelog.Output.substr(0, changelog.Output.find(')') + 1), "volser (" VOLSER_VERSION ")");
  EXPECT_EQ(images::Run("'" VOLSER_BINARY "' --version").Output.substr(0, 7 + sizeof VOLSER_VERSION),
            "volser " VOLSER_VERSION "\n");
  const images::CommandResult footer = images::Run("sed -n '/^\\.TH /p' '" BUILD_FOLDER "/volser.1'");
  EXPECT_NE(footer.Output.find(" \"volser " VOLSER_VERSION "\" "), std::string::npos) << footer.Output;
}

TEST(ManPage, MandocFindsNothingToSayEvenOnStyle) {
  const images::CommandResult lint = images::Run("mandoc -T lint -W style '" + Source + "/volser.1'");
  EXPECT_EQ(lint.ExitCode, 0) << lint.Output;
  EXPECT_EQ(lint.Output, "");
}

// Each example is one whole command on an 80-column terminal: a line of EXAMPLES that starts with
// an option is the rest of a command broken over two lines, which a reader takes for a command.
TEST(ManPage, EachExampleIsOneWholeLineOnEightyColumns) {
  const images::CommandResult page = images::Run("mandoc -T ascii -O width=80 '" + Source +
                                                 "/volser.1' | col -bx | sed -n '/^EXAMPLES/,/^SEE ALSO/p'");
  ASSERT_EQ(page.ExitCode, 0) << page.Output;
  ASSERT_NE(page.Output.find("volser --drive"), std::string::npos) << page.Output;
  std::istringstream lines(page.Output);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find_first_not_of(' ');
    EXPECT_FALSE(first != std::string::npos && line[first] == '-') << "a command broken over two lines:\n"
                                                                   << page.Output;
    EXPECT_LE(line.size(), 80u) << line;
  }
}

// bash completes the options, a free drive letter after --drive and then the path, and after
// --partition and --default the letters the line has mounted, with "=" breaking bash's words as it
// does by default or not.
TEST(BashCompletion, CompletesOptionsLettersAndPaths) {
  images::ScratchFolder folder;
  images::WriteFile(folder.Path("stick.img"), {});
  images::WriteFile(folder.Path("disk.img"), {});
  struct Case {
    std::string Line, Breaks, Offered;
  };
  const std::string breaks = "' \t\n\"'\\''@><=;|&(:'", spaces = "' '";
  std::string free;
  for (char letter = 'A'; letter <= 'Z'; ++letter) free += letter == 'C' ? "" : std::string("[") + letter + "=]";
  for (const Case& run : {
           Case{"volser --d", breaks, "[--drive][--default]"},
           Case{"volser --drive c", breaks, "[C=]"},
           Case{"volser --drive C=st", breaks, "[stick.img]"},
           Case{"volser --drive C=st", spaces, "[C=stick.img]"},
           Case{"volser --drive C=stick.img --drive ", breaks, free},
           Case{"volser --drive C=stick.img --drive d=disk.img --default ", breaks, "[C][D]"},
           Case{"volser --drive C=stick.img --partition ", breaks, "[C=]"},
           Case{"volser --drive C=stick.img --type ", breaks, ""},
           Case{"volser --drive C=stick.img --l", breaks, "[--list]"},
           Case{"volser --drive C=stick.img --j", breaks, ""},
           Case{"volser --drive C=stick.img --list --j", breaks, "[--json]"},
       }) {
    SCOPED_TRACE(run.Line);
    const images::CommandResult offered =
        images::Run("cd '" + folder.Path("") + "' && bash -c '. \"$0\"; COMP_LINE=$1; COMP_POINT=${#1}; " +
                    "COMP_WORDBREAKS=$2; _volser; printf \"[%s]\" \"${COMPREPLY[@]}\"' '" + Source +
                    "/packaging/volser.bash-completion' '" + run.Line + "' " + run.Breaks);
    EXPECT_EQ(offered.Output, run.Offered.empty() ? "[]" : run.Offered);
  }
}

TEST(Licence, EverySourceScriptAndBuildFileCarriesTheSpdxLine) {
  if (images::Run("git -C '" + Source + "' rev-parse --git-dir").ExitCode != 0) {
    GTEST_SKIP() << "not a git checkout: the file list comes from git";
  }
  // Data that cannot hold a comment: seeds, npm's manifests, and the prose.
  const images::CommandResult lacking = images::Run(
      "cd '" + Source +
      "' && git ls-files | grep -v -e '^fuzz/corpus/' -e '\\.json$' -e '\\.md$' -e '\\.txt$' "
      "-e '^LICENSE$' -e '^debian/copyright$' -e '^debian/changelog$' -e '^debian/source/format$' | "
      "while read -r file; do head -n 3 \"$file\" | grep -q 'SPDX-License-Identifier: MIT' || echo \"$file\"; done");
  EXPECT_EQ(lacking.Output, "") << "files without the licence line";
  const images::CommandResult lists = images::Run("grep -L 'SPDX-License-Identifier: MIT' '" + Source +
                                                  "'/tools/packages/*.txt '" + Source + "'/CMakeLists.txt");
  EXPECT_EQ(lists.Output, "");
}

// Every C and C++ file as .clang-format lays it out, so that a change shows only what it changes.
TEST(Format, EveryCAndCxxFileIsAsClangFormatLaysItOut) {
  if (images::Run("git -C '" + Source + "' rev-parse --git-dir").ExitCode != 0) {
    GTEST_SKIP() << "not a git checkout: the file list comes from git";
  }
  if (images::Run("command -v clang-format").ExitCode != 0) GTEST_SKIP() << "clang-format is not installed";
  // Judged by clang-format's own exit code, file by file, so that the failure names each file.
  const images::CommandResult unformatted =
      images::Run("cd '" + Source +
                  "' && git ls-files '*.c' '*.cpp' '*.h' | while read -r file; do "
                  "clang-format --dry-run --Werror \"$file\" >/dev/null 2>&1 || echo \"$file\"; done");
  EXPECT_EQ(unformatted.ExitCode, 0);
  EXPECT_EQ(unformatted.Output, "") << "run clang-format -i on these";
}

// The source package and .debs that tools/make-deb built for this run (the fixture before these
// tests), in the folder given; empty when there is none.
std::string Built(const std::string& folder, const std::string& pattern) {
  const images::CommandResult found = images::Run("ls " + folder + "/" + pattern);
  return found.ExitCode == 0 ? found.Output.substr(0, found.Output.find('\n')) : "";
}
const std::string Packages = BUILD_FOLDER "/deb";
std::string Package() { return Built(Packages, "volser_*_*.deb"); }

TEST(DebianPackage, LintianPedanticOnSourceAndBinaryFindsNothingButOverridesThatSayWhy) {
  const std::string changes = Built(Packages, "volser_*.changes");
  ASSERT_FALSE(changes.empty()) << "no package was built";
  EXPECT_FALSE(Built(Packages, "volser_*.dsc").empty()) << "no source package";
  EXPECT_FALSE(Built(Packages, "volser_*.tar.xz").empty()) << "no source tarball";
  const images::CommandResult lint =
      images::Run("lintian --pedantic -I --show-overrides --no-tag-display-limit '" + changes + "' 2>/dev/null");
  EXPECT_EQ(lint.ExitCode, 0) << lint.Output;
  // An override (O:) shows the comment above it as N: lines; any other tag is a finding.
  std::istringstream lines(lint.Output);
  bool commented = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("N: ", 0) == 0) {
      commented = true;
      // The file's licence line is no part of the reason lintian shows.
      EXPECT_EQ(line.find("SPDX"), std::string::npos) << "the override's comment: " << line;
    } else if (line.rfind("O: ", 0) == 0) {
      EXPECT_TRUE(commented) << "an override that does not say why: " << line;
      commented = false;
    } else if (!line.empty()) {
      ADD_FAILURE() << line;
    }
  }
}

TEST(DebianPackage, IsLinkedDynamicallyWithComputedDependsAndHoldsTheInstalledFiles) {
  const std::string deb = Package();
  ASSERT_FALSE(deb.empty()) << "no package was built";
  const images::CommandResult fields = images::Run("dpkg-deb -f '" + deb + "' Depends Section");
  EXPECT_NE(fields.Output.find("libc6"), std::string::npos) << "Depends is computed: " << fields.Output;
  EXPECT_NE(fields.Output.find("Section: otherosfs"), std::string::npos) << fields.Output;
  const images::CommandResult contents = images::Run("dpkg-deb -c '" + deb + "'");
  for (const std::string& file : InstalledFiles()) {
    EXPECT_NE(contents.Output.find("./usr/" + file), std::string::npos) << file;
  }
  // Debian policy: dynamically linked, so that a library's fix reaches the program; stripped,
  // its debugging information in the -dbgsym package.
  const std::string extracted = Packages + "/extracted-volser";
  const images::CommandResult linked =
      images::Run("dpkg-deb --fsys-tarfile '" + deb + "' | tar -xO ./usr/bin/volser > '" + extracted +
                  "' && readelf -d -S '" + extracted + "'");
  EXPECT_NE(linked.Output.find("(NEEDED)"), std::string::npos) << linked.Output;
  EXPECT_EQ(linked.Output.find(".debug_info"), std::string::npos) << "not stripped";
  EXPECT_FALSE(Built(Packages, "volser-dbgsym_*.deb").empty());
}

// Build-Depends are the build package set; g++ and make come with build-essential.
TEST(DebianPackage, BuildDependsNameTheBuildPackageSet) {
  const images::CommandResult wanted = images::Run("grep -v '^#' '" + Source + "/tools/packages/build.txt'");
  const images::CommandResult declared =
      images::Run("sed -n '/^Build-Depends:/,/^[A-Z]/p' '" + Source + "/debian/control'");
  std::istringstream packages(wanted.Output);
  for (std::string package; packages >> package;) {
    if (package == "g++" || package == "make") continue;
    EXPECT_NE(declared.Output.find(" " + package + ","), std::string::npos) << package << " in\n" << declared.Output;
  }
}

// A second build from another copy, in another folder and later, must give the same bytes.
TEST(DebianPackage, TwoBuildsInOtherFoldersAtOtherTimesGiveTheSameBytes) {
  const std::string first = Package();
  ASSERT_FALSE(first.empty()) << "no package was built";
  const std::string again = BUILD_FOLDER "/deb-reproduced/in/another/folder";
  const images::CommandResult built = images::Run("DEB_BUILD_OPTIONS=nocheck VOLSER_LINTIAN=no '" + Source +
                                                  "/tools/make-deb' '" + again + "' 2>&1 | tail -n 20");
  const std::string second = Built(again, "volser_*_*.deb");
  ASSERT_FALSE(second.empty()) << built.Output;
  for (const std::string name : {"volser_*_*.deb", "volser-dbgsym_*_*.deb"}) {
    const std::string one = Built(Packages, name), other = Built(again, name);
    ASSERT_FALSE(other.empty()) << name;
    const images::CommandResult compared = images::Run("cmp -l '" + one + "' '" + other + "' | head -n 5");
    EXPECT_EQ(compared.Output, "") << one << " and " << other << " differ";
  }
  // Both copies were dated when they were made; the files in both packages carry the date of
  // the changelog's latest entry.
  const images::CommandResult epoch =
      images::Run("dpkg-parsechangelog -l '" + Source + "/debian/changelog' -S Timestamp");
  const images::CommandResult dates = images::Run("dpkg-deb --fsys-tarfile '" + second +
                                                  "' | tar -t --full-time -v | awk '{print $4 \" \" $5}' | sort -u");
  const images::CommandResult expected =
      images::Run("date -u -d @" + epoch.Output.substr(0, epoch.Output.find('\n')) + " '+%Y-%m-%d %H:%M:%S'");
  EXPECT_EQ(dates.Output, expected.Output);
}

bool VolserInstalledHere() {
  return images::Run("dpkg-query -W -f='${Status}' volser 2>/dev/null | grep -q 'install ok installed'").ExitCode ==
             0 ||
         access("/usr/bin/volser", F_OK) == 0;
}

// Installs and purges the package: never where a volser is installed already, which would be
// the user's own.
TEST(DebianPackage, InstalledByAptPassesItsAutopkgtestAndRemovesCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  if (VolserInstalledHere()) {
    GTEST_SKIP() << "volser is installed on this machine already: this test would replace and purge it, so it "
                    "leaves it alone";
  }
  const std::string deb = Package();
  ASSERT_FALSE(deb.empty()) << "no package was built";
  const images::CommandResult installed =
      images::Run("DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 install -y '" + deb + "'");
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
  // The package's own test (debian/tests), against the installed program: by autopkgtest where
  // it is installed, else its test command directly.
  const std::string dsc = Built(Packages, "volser_*.dsc");
  ASSERT_FALSE(dsc.empty()) << "no source package";
  const images::CommandResult tested =
      images::Run("if command -v autopkgtest >/dev/null; then autopkgtest '" + deb + "' '" + dsc + "' -- null; else '" +
                  Source + "/debian/tests/change-serial-on-a-terminal'; fi");
  EXPECT_EQ(tested.ExitCode, 0) << tested.Output;
  EXPECT_NE(tested.Output.find("volser changed the serial of an mkfs.fat image to 1A2B3C4D"), std::string::npos)
      << tested.Output;

  const images::CommandResult removed =
      images::Run("DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 purge -y volser");
  EXPECT_EQ(removed.ExitCode, 0) << removed.Output;
  EXPECT_FALSE(IsFile("/usr/bin/volser"));
  EXPECT_FALSE(IsFile("/usr/share/doc/volser/copyright"));
}

}  // namespace
