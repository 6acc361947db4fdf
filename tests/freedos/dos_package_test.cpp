// SPDX-License-Identifier: MIT
// The two DOS packages as made: FreeDOS's layout (the program in BIN) and SvarDOS's (everything
// of the program in PROGS\VOLSER, its BIN being for SvarDOS's core), the LSM fields both DOSes'
// templates ask for, and a manual written for DOS rather than the Linux man page.
#include <gtest/gtest.h>

#include "tests/host/test_images.h"

namespace {

struct Layout {
  const char* Name;
  std::string Entries, Program, Manual;
};

TEST(DosPackage, EachDosGetsItsLayoutTheLsmFieldsItsTemplateAsksForAndTheDosManual) {
  for (const char* tool : {"zip", "unzip"})
    if (images::Run(std::string("command -v ") + tool).ExitCode != 0) GTEST_SKIP() << tool << " is not installed";
  images::ScratchFolder folder;
  for (const Layout& layout : {
           Layout{"freedos",
                  "APPINFO/VOLSER.LSM\nBIN/VOLSER.COM\nDOC/VOLSER/LICENSE.TXT\nDOC/VOLSER/VOLSER.TXT\n"
                  "SOURCE/VOLSER/SOURCES.ZIP\n",
                  "BIN/VOLSER.COM", "DOC/VOLSER/VOLSER.TXT"},
           Layout{"svardos",
                  "APPINFO/VOLSER.LSM\nPROGS/VOLSER/LICENSE.TXT\nPROGS/VOLSER/VOLSER.COM\nPROGS/VOLSER/VOLSER.TXT\n"
                  "SOURCE/VOLSER/SOURCES.ZIP\n",
                  "PROGS/VOLSER/VOLSER.COM", "PROGS/VOLSER/VOLSER.TXT"},
       }) {
    SCOPED_TRACE(layout.Name);
    const std::string package = folder.Path(std::string(layout.Name) + ".zip");
    const images::CommandResult made =
        images::Run("PRIMARY_SITE=https://example.org/volser '" MAKE_DOS_PACKAGE "' '" VOLSER_COM "' '" + package +
                    "' " + layout.Name);
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    EXPECT_EQ(images::Run("unzip -Z1 '" + package + "'").Output, layout.Entries);
    EXPECT_EQ(images::Run("unzip -p '" + package + "' " + layout.Program + " | cmp - '" VOLSER_COM "'").ExitCode, 0);
    const std::string lsm = images::Run("unzip -p '" + package + "' APPINFO/VOLSER.LSM").Output;
    for (const char* field : {"\nPrimary-site:   https://example.org/volser\r\n", "\nPlatforms:      DOS\r\n"})
      EXPECT_NE(lsm.find(field), std::string::npos) << field << " in\n" << lsm;
    // DOS's own words: how DOS runs it, its ERRORLEVELs, the DOSes it was tried on; none of the
    // Linux program's options.
    const std::string manual = images::Run("unzip -p '" + package + "' " + layout.Manual).Output;
    for (const char* said : {"IF ERRORLEVEL", "255", "Ctrl-Break", "FreeDOS", "DOSBox 0.74", "EDR-DOS", "DOSBox-X",
                             "backup", "MS-DOS 4.0", "386"})
      EXPECT_NE(manual.find(said), std::string::npos) << said;
    for (const char* linux : {"--drive", "--type", "/dev/", "SYNOPSIS"})
      EXPECT_EQ(manual.find(linux), std::string::npos) << linux;
  }
  const images::CommandResult wrong =
      images::Run("'" MAKE_DOS_PACKAGE "' '" VOLSER_COM "' '" + folder.Path("x.zip") + "' msdos");
  EXPECT_EQ(wrong.ExitCode, 2) << wrong.Output;
}

}  // namespace
