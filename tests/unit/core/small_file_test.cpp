#include "core/small_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

class SmallFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("smallfile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(SmallFileTest, ReadsARegularFileAndFollowsALinkToOne) {
  std::ofstream(path("a")) << "hello";
  fs::create_symlink(path("a"), path("link"));
  EXPECT_EQ(readSmallFile(path("a"), 5).value(), "hello");
  EXPECT_EQ(readSmallFile(path("link"), 5).value(), "hello");
}

TEST_F(SmallFileTest, RefusesWhatIsNoSmallRegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", path("zero"));
  fs::create_directory(path("dir"));
  std::ofstream(path("big")) << std::string(101, 'x');
  struct Case {
    std::string name, text;
    int code;
  } cases[] = {
      {"fifo", "read " + path("fifo") + ": not a regular file", 0},  // must not block
      {"zero", "read " + path("zero") + ": not a regular file", 0},
      {"dir", "read " + path("dir") + ": is a directory", EISDIR},
      {"big", "read " + path("big") + ": larger than 100 bytes", 0},
      {"missing", "open " + path("missing") + ": no such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    auto r = readSmallFile(path(c.name), 100);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text);
    ASSERT_NE(r.error().as<FileErrno>(), nullptr) << c.name;
    EXPECT_EQ(r.error().as<FileErrno>()->code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
