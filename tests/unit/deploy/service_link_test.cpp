#include "tolvane/deploy/service_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "deploy/temp_tree.h"

namespace tolvane {
namespace {

using testing::readFile;
using testing::TempTree;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ServiceLink, WritesTheFileAndReadsItBack) {
  TempTree dir;
  mode_t old = ::umask(022);
  writeServiceLink(dir.path(), "svc_1", "web");
  ::umask(old);

  EXPECT_EQ(serviceLinkPath(dir.path()), dir / ".tolvane/service.json");
  EXPECT_EQ(readFile(dir / ".tolvane/service.json"),
            "{\n  \"service_id\": \"svc_1\",\n  \"slug\": \"web\"\n}");
  EXPECT_EQ(modeOf(dir / ".tolvane"), 0755u);
  EXPECT_EQ(modeOf(dir / ".tolvane/service.json"), 0644u);
  auto link = readServiceLink(dir.path());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->serviceID, "svc_1");
  EXPECT_EQ(link->slug, "web");

  // A later deploy to another service replaces the link and leaves nothing beside it.
  writeServiceLink(dir.path(), "svc_2", "api");
  link = readServiceLink(dir.path());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->serviceID, "svc_2");
  EXPECT_EQ(link->slug, "api");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / ".tolvane")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(ServiceLink, ReadsLenientlyButNeedsAServiceId) {
  struct Case {
    const char* name;
    std::string content;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"extra keys and no slug", R"({"service_id":"svc_1","region":"eu"})", true},
      {"empty service id", R"({"service_id":"","slug":"web"})", false},
      {"no service id", R"({"slug":"web"})", false},
      {"not JSON", "svc_1", false},
      {"cut short", R"({"service_id":"svc_1")", false},
      {"trailing text", R"({"service_id":"svc_1"} x)", false},
      {"wrong type", R"({"service_id":42})", false},
      {"null", "null", false},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    TempTree dir;
    dir.write(".tolvane/service.json", c.content);
    EXPECT_EQ(readServiceLink(dir.path()).has_value(), c.linked) << c.name;
  }
  TempTree none;
  EXPECT_FALSE(readServiceLink(none.path()));
}

TEST(ServiceLink, WriteFailureIsSilent) {
  TempTree dir;
  dir.write(".tolvane", "a file where the directory should be");
  writeServiceLink(dir.path(), "svc_1", "web");
  EXPECT_FALSE(readServiceLink(dir.path()));
  EXPECT_EQ(readFile(dir / ".tolvane"), "a file where the directory should be");
}

// A cloned project decides what .tolvane holds: a FIFO is no link and is left as it is (the
// read must not block), and a linked .tolvane or service.json is not written through.
TEST(ServiceLink, PlantedFilesAreNeitherWaitedOnNorWrittenThrough) {
  TempTree fifo;
  fifo.mkdir(".tolvane");
  ASSERT_EQ(::mkfifo((fifo / ".tolvane/service.json").c_str(), 0644), 0);
  EXPECT_FALSE(readServiceLink(fifo.path()));
  writeServiceLink(fifo.path(), "svc_1", "web");
  struct stat st;
  ASSERT_EQ(::lstat((fifo / ".tolvane/service.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  TempTree outside, linkedDir, linkedFile;
  const std::string precious = outside.write("service.json", "the user's own");
  ASSERT_EQ(::symlink(outside.path().c_str(), (linkedDir / ".tolvane").c_str()), 0);
  linkedFile.mkdir(".tolvane");
  ASSERT_EQ(::symlink(precious.c_str(), (linkedFile / ".tolvane/service.json").c_str()), 0);
  for (const TempTree* t : {&linkedDir, &linkedFile}) {
    writeServiceLink(t->path(), "svc_1", "web");
    EXPECT_EQ(readFile(precious), "the user's own") << t->path();
  }
}

}  // namespace
}  // namespace tolvane
