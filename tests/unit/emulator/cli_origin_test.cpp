// The release download origin under /cli: the files of the releases directory, streamed,
// and nothing outside it however the path is spelled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "emulator.h"
#include "support/local_http.h"

namespace emulator {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(CliOrigin, ServesTheReleaseDirectoryAndNothingElse) {
  char tmpl[] = "/tmp/tolvane-origin-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  std::string asset(200000, '\0');  // several chunks of the content provider
  for (size_t i = 0; i < asset.size(); ++i)
    asset[i] = static_cast<char>(i * 7 % 251);
  put(root / "releases/latest/version.txt", "2.0.1\n");
  put(root / "releases/latest/tolvane_linux_amd64", asset);
  put(root / "releases/.hidden/x", "hidden");
  put(root / "outside/secret.txt", "secret");
  fs::create_symlink(root / "outside/secret.txt", root / "releases/latest/escape");

  Options o;
  o.releases_dir = (root / "releases").string();
  Emulator emu(o);
  ASSERT_GT(emu.start(), 0);
  tolvane::LocalHttp http(emu.port());

  auto version = http.get("/cli/latest/version.txt");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "2.0.1\n");
  auto bin = http.get("/cli/latest/tolvane_linux_amd64");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->status, 200);
  EXPECT_EQ(bin->body, asset);
  EXPECT_EQ(bin->header("Content-Type"), "application/octet-stream");

  for (const char* path :
       {"/cli/latest/missing", "/cli/latest", "/cli/%2e%2e/outside/secret.txt",
        "/cli/..%2Foutside%2Fsecret.txt", "/cli/latest/escape", "/cli/.hidden/x"}) {
    auto r = http.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_NE(r->body, "secret") << path;
  }
  emu.stop();

  // Without a releases directory there is no origin at all.
  Emulator plain;
  ASSERT_GT(plain.start(), 0);
  tolvane::LocalHttp http2(plain.port());
  auto none = http2.get("/cli/latest/version.txt");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  plain.stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace emulator
