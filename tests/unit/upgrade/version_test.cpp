// Version comparison, the checksum list lookup and the download origin from the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tolvane/upgrade/upgrade.h"

namespace tolvane {
namespace {

TEST(ParseVer, Parts) {
  struct Case {
    const char* in;
    std::array<int64_t, 3> want;
  };
  const Case cases[] =
      {
          {"2.0.0", {2, 0, 0}},
          {" v2.0.1\n", {2, 0, 1}},
          {"2.1", {2, 1, 0}},  // missing parts are 0
          {"2.0.10", {2, 0, 10}},
          {"1-rc1", {0, 0, 0}},       // still not a number after trimming its ends
          {"2.0.0-beta", {2, 0, 0}},  // trailing non-digits go
          {"2.0.1-rc1", {2, 0, 0}},
          {"2.0.1.5", {2, 0, 0}},  // the third part keeps the further dots
          {"vv3", {3, 0, 0}},      // one "v" dropped, the other trimmed as a non-digit
          {"V3.1", {3, 1, 0}},
          {"dev", {0, 0, 0}},
          {"", {0, 0, 0}},
          {"..7", {0, 0, 7}},
      };
  for (const auto& c : cases)
    EXPECT_EQ(parseVer(c.in), c.want) << '"' << c.in << '"';
}

TEST(VersionLess, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"2.0.9", "2.0.10", true},                                  // numbers, not text
      {"2.0.10", "2.0.9", false},  {"2.0.0", "v2.0.0\n", false},  // equal is not less
      {"2.1", "2.1.0", false},     {"2.0.0", "2.1", true},       {"1.99.99", "2.0.0", true},
      {"2.0.0", "1.99.99", false}, {"dev", "2.0.0", true},       {"2.0.0", "2.0.0-rc1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(ChecksumFor, FirstExactTwoFieldLine) {
  const std::string sums =
      "aa11  tolvane_linux_amd64\n"
      "BB22\ttolvane_darwin_arm64\r\n"
      "cc33 *tolvane_linux_arm64\n"
      "\n"
      "dd44  tolvane_windows_amd64.exe  extra\n"
      "ee55  tolvane_linux_amd64\n"
      "ff66  tolvane_darwin_amd64";
  struct Case {
    const char* asset;
    const char* want;
  };
  const Case cases[] = {
      {"tolvane_linux_amd64", "aa11"},    // the first matching line wins
      {"tolvane_darwin_arm64", "BB22"},   // tab separated, CRLF line end, case kept
      {"tolvane_linux_arm64", ""},        // sha256sum's binary-mode "*name" is another name
      {"tolvane_windows_amd64.exe", ""},  // three fields
      {"tolvane_darwin_amd64", "ff66"},   // last line without a line end
      {"tolvane", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checksumFor(sums, c.asset), c.want) << c.asset;
  EXPECT_EQ(checksumFor("", "tolvane_linux_amd64"), "");
}

TEST(CliDownloadBase, EnvironmentOverride) {
  ::setenv("TOLVANE_CLI_BASE_URL", "  http://127.0.0.1:9/cli///\n", 1);
  EXPECT_EQ(cliDownloadBase(), "http://127.0.0.1:9/cli");
  ::setenv("TOLVANE_CLI_BASE_URL", " / ", 1);
  EXPECT_EQ(cliDownloadBase(), "https://get.tolvane.cloud/cli");
  ::unsetenv("TOLVANE_CLI_BASE_URL");
  EXPECT_EQ(cliDownloadBase(), "https://get.tolvane.cloud/cli");
}

}  // namespace
}  // namespace tolvane
