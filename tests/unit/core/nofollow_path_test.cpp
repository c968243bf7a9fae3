#include "core/nofollow_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A project directory and, beside it, a file of the user's that a planted link points at.
class NoFollowPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("nofollow-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(proj());
    fs::create_directories(outside());
    std::ofstream(outside() / "precious") << "the user's own\n";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path proj() const { return root_ / "proj"; }
  fs::path outside() const { return root_ / "outside"; }
  NoFollowPath at(const std::string& rel, bool followOwn = false) const {
    return {proj().string(), rel, followOwn};
  }
  fs::path root_;
};

TEST_F(NoFollowPathTest, PlantedLinksAreRefusedAndTheirTargetsKept) {
  const std::string p = proj().string();
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string rel;
    std::string error;
  } cases[] = {
      {"file is a link", [&] { fs::create_symlink(outside() / "precious", proj() / "cfg.json"); },
       "cfg.json", p + "/cfg.json is a symbolic link; not writing through it"},
      {"dangling link (would create a file outside)",
       [&] { fs::create_symlink(outside() / "new", proj() / "cfg.json"); }, "cfg.json",
       p + "/cfg.json is a symbolic link; not writing through it"},
      {"directory is a link", [&] { fs::create_directory_symlink(outside(), proj() / ".host"); },
       ".host/precious",
       p + "/.host is a symbolic link; not writing " + p + "/.host/precious through it"},
      {"deeper directory is a link",
       [&] {
         fs::create_directories(proj() / ".a");
         fs::create_directory_symlink(outside(), proj() / ".a" / "b");
       },
       ".a/b/c/precious",
       p + "/.a/b is a symbolic link; not writing " + p + "/.a/b/c/precious through it"},
  };
  for (const Case& c : cases) {
    fs::remove_all(proj());
    fs::create_directories(proj());
    c.plant();
    auto read = readNoFollow(at(c.rel), 1 << 20);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().text(), c.error) << c.name;
    auto wrote = replaceNoFollow(at(c.rel), "planted\n", 0644);
    ASSERT_FALSE(wrote) << c.name;
    EXPECT_EQ(wrote.error().text(), c.error) << c.name;
    EXPECT_EQ(slurp(outside() / "precious"), "the user's own\n") << c.name;
    EXPECT_FALSE(fs::exists(outside() / "new")) << c.name;
    EXPECT_FALSE(fs::exists(outside() / "c")) << c.name;
  }
}

TEST_F(NoFollowPathTest, ReadOnlyAndSpecialFilesAreNotReplaced) {
  std::ofstream(proj() / "ro.json") << "{}";
  ::chmod((proj() / "ro.json").c_str(), 0444);
  ASSERT_EQ(::mkfifo((proj() / "fifo").c_str(), 0644), 0);
  const std::string p = proj().string();
  auto ro = replaceNoFollow(at("ro.json"), "new", 0644);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().text(), p + "/ro.json is read-only; not replacing it");
  EXPECT_EQ(slurp(proj() / "ro.json"), "{}");

  auto fifoRead = readNoFollow(at("fifo"), 100);  // must not block
  ASSERT_FALSE(fifoRead);
  EXPECT_EQ(fifoRead.error().text(), "read " + p + "/fifo: not a regular file");
  auto fifoWrite = replaceNoFollow(at("fifo"), "new", 0644);
  ASSERT_FALSE(fifoWrite);
  EXPECT_EQ(fifoWrite.error().text(), p + "/fifo is not a regular file; not replacing it");
  struct stat st;
  ASSERT_EQ(::lstat((proj() / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Nothing left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(proj()), fs::directory_iterator()), 2);
}

TEST_F(NoFollowPathTest, WritesNewFilesAndKeepsTheModeOfExistingOnes) {
  EXPECT_EQ(readNoFollow(at("a/b/new.json"), 100).value(), std::nullopt);
  ::umask(022);
  ASSERT_TRUE(replaceNoFollow(at("a/b/new.json"), "one", 0644));
  EXPECT_EQ(readNoFollow(at("a/b/new.json"), 100).value(), "one");
  EXPECT_EQ(fs::status(proj() / "a" / "b").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(proj() / "a" / "b" / "new.json").permissions(), fs::perms(0644));

  ::chmod((proj() / "a" / "b" / "new.json").c_str(), 0600);
  ASSERT_TRUE(replaceNoFollow(at("a/b/new.json"), "two", 0644));
  EXPECT_EQ(slurp(proj() / "a" / "b" / "new.json"), "two");
  EXPECT_EQ(fs::status(proj() / "a" / "b" / "new.json").permissions(), fs::perms(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(proj() / "a" / "b"), fs::directory_iterator()), 1);

  // A file where a directory belongs keeps the texts of a plain open and mkdir.
  std::ofstream(proj() / "f") << "x";
  const std::string p = proj().string();
  EXPECT_EQ(readNoFollow(at("f/x.json"), 100).error().text(),
            "open " + p + "/f/x.json: not a directory");
  EXPECT_EQ(replaceNoFollow(at("f/x.json"), "", 0644).error().text(),
            "mkdir " + p + "/f: not a directory");
}

// In the home directory the user's own links are followed: a dotfile manager's linked
// directory gets the file, and a linked file is replaced where it lies, the link kept.
TEST_F(NoFollowPathTest, OwnLinksAreFollowedWhenAllowed) {
  fs::create_directories(outside() / "dots");
  fs::create_directory_symlink(outside() / "dots", proj() / ".tool");
  ASSERT_TRUE(replaceNoFollow(at(".tool/skill.md", true), "v1", 0644));
  EXPECT_EQ(slurp(outside() / "dots" / "skill.md"), "v1");

  fs::create_symlink(outside() / "precious", proj() / "linked.md");
  EXPECT_EQ(readNoFollow(at("linked.md", true), 100).value(), "the user's own\n");
  ASSERT_TRUE(replaceNoFollow(at("linked.md", true), "v2", 0644));
  EXPECT_TRUE(fs::is_symlink(proj() / "linked.md"));
  EXPECT_EQ(slurp(outside() / "precious"), "v2");

  // A link to nothing is not replaced by a file.
  fs::create_symlink(outside() / "gone", proj() / "dangling.md");
  auto dangling = replaceNoFollow(at("dangling.md", true), "v3", 0644);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text(), proj().string() +
                                         "/dangling.md is a symbolic link to a missing file; not "
                                         "writing through it");
  EXPECT_TRUE(fs::is_symlink(proj() / "dangling.md"));
  EXPECT_FALSE(fs::exists(outside() / "gone"));
}

}  // namespace
}  // namespace tolvane
