// Which dpkg package owns a file, read from a fake dpkg database.
#include "tolvane/upgrade/package_owner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

class DpkgOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dpkg-admin-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    admin_ = tmpl;
    fs::create_directories(admin_ + "/info");
  }
  void TearDown() override { fs::remove_all(admin_); }

  void writeInfo(const std::string& name, const std::string& text) {
    std::ofstream(admin_ + "/info/" + name) << text;
  }

  std::string admin_;
};

TEST_F(DpkgOwnerTest, OnlyAWholeLineOfAFileListNamesTheFile) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    std::optional<std::string> owner;
  };
  const Case cases[] = {
      {"listed", "tolvane.list", "/.\n/usr\n/usr/bin\n/usr/bin/tolvane\n/usr/share/man\n",
       "tolvane"},
      {"multiarch list", "tolvane:amd64.list", "/usr/bin/tolvane\n", "tolvane"},
      {"first and last line without newline", "other.list", "/usr/bin/tolvane", "other"},
      {"only the directory", "tolvane.list", "/usr\n/usr/bin\n", std::nullopt},
      {"a longer name", "tolvane.list", "/usr/bin/tolvane-old\n/usr/bin/tolvane/x\n", std::nullopt},
      {"a line ending in the path", "tolvane.list", "/opt/usr/bin/tolvane\n", std::nullopt},
      {"not a file list", "tolvane.conffiles", "/usr/bin/tolvane\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(admin_ + "/info");
    fs::create_directories(admin_ + "/info");
    writeInfo("base-files.list", "/.\n/etc\n/usr/bin\n");
    writeInfo(c.file, c.text);
    EXPECT_EQ(dpkgPackageOwning(admin_, {"/usr/bin/tolvane"}), c.owner);
  }
}

TEST_F(DpkgOwnerTest, AnyOfThePathsAndNoDatabase) {
  writeInfo("tolvane.list", "/bin/tolvane\n");
  EXPECT_EQ(dpkgPackageOwning(admin_, {"/usr/bin/tolvane", "/bin/tolvane"}), "tolvane");
  EXPECT_EQ(dpkgPackageOwning(admin_ + "/missing", {"/bin/tolvane"}), std::nullopt);
}

}  // namespace
}  // namespace tolvane
