#include "tolvane/api/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Each test gets its own XDG_CONFIG_HOME and clean environment overrides.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("cfgtest-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    ::unsetenv("TOLVANE_API");
    ::unsetenv("TOLVANE_TOKEN");
  }
  void TearDown() override { fs::remove_all(root_); }
  void writeFile(const std::string& text) {
    fs::create_directories(root_ / "tolvane");
    std::ofstream(root_ / "tolvane" / "config.json") << text;
  }
  fs::path root_;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  Config c = loadConfig().value();
  EXPECT_EQ(c.baseURL, kDefaultAPIOrigin);
  EXPECT_EQ(c.token, "");
  auto r = requireToken();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not logged in — run `tolvane login` first");
}

TEST_F(ConfigTest, PrecedencePerField) {
  writeFile(R"({"base_url": "https://file.example", "token": "tlv_file"})");
  EXPECT_EQ(loadConfig()->baseURL, "https://file.example");
  EXPECT_EQ(loadConfig()->token, "tlv_file");

  ::setenv("TOLVANE_API", " https://env.example/// ", 1);
  ::setenv("TOLVANE_TOKEN", "   ", 1);  // blank: the stored token still applies
  Config c = loadConfig().value();
  EXPECT_EQ(c.baseURL, "https://env.example");
  EXPECT_EQ(c.token, "tlv_file");

  ::setenv("TOLVANE_TOKEN", "tlv_env", 1);
  EXPECT_EQ(loadConfig()->token, "tlv_env");
}

TEST_F(ConfigTest, TolerantReading) {
  struct Case {
    const char* file;
    const char* wantBase;
    const char* wantToken;
  } cases[] = {
      {R"({"base_url": 42, "token": "tlv_x"})", kDefaultAPIOrigin, "tlv_x"},  // wrong type skipped
      {R"({"base_url": ""})", kDefaultAPIOrigin, ""},
      {R"({"base_url": "https://a.example//", "extra": true})", "https://a.example", ""},
      {R"({"base_url": "   "})", "   ", ""},  // survives loading; baseURLOrDefault decides
  };
  for (const auto& tc : cases) {
    writeFile(tc.file);
    Config c = loadConfig().value();
    EXPECT_EQ(c.baseURL, tc.wantBase) << tc.file;
    EXPECT_EQ(c.token, tc.wantToken) << tc.file;
  }
  EXPECT_EQ((Config{"   ", ""}).baseURLOrDefault(), kDefaultAPIOrigin);
  EXPECT_EQ((Config{" https://x.example/ ", ""}).baseURLOrDefault(), " https://x.example/ ");
  EXPECT_EQ((Config{"https://x.example//", ""}).baseURLOrDefault(), "https://x.example");
}

TEST_F(ConfigTest, SaveWritesPrivateFileAtomicallyAndClearRemovesIt) {
  ::umask(022);
  ASSERT_TRUE(saveConfig(Config{"https://a.example", "tlv_<&>"}));
  struct stat st;
  ASSERT_EQ(::stat((root_ / "tolvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "tolvane" / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(root_ / "tolvane" / "config.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(
      text,
      "{\n  \"base_url\": \"https://a.example\",\n  \"token\": \"tlv_\\u003c\\u0026\\u003e\"\n}");
  EXPECT_EQ(loadConfig()->token, "tlv_<&>");
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "tolvane"), fs::directory_iterator()), 1);

  ASSERT_TRUE(clearConfig());
  EXPECT_FALSE(fs::exists(root_ / "tolvane" / "config.json"));
  EXPECT_TRUE(clearConfig());  // a missing file is success
}

TEST_F(ConfigTest, FallsBackToHomeWithoutAnAbsoluteXdg) {
  const char* oldHome = std::getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", root_.c_str(), 1);
  // A relative value counts as unset: it would move the credentials with the working
  // directory.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/config", "./cfg"}) {
    if (xdg == nullptr)
      ::unsetenv("XDG_CONFIG_HOME");
    else
      ::setenv("XDG_CONFIG_HOME", xdg, 1);
    auto p = configPath();
    ASSERT_TRUE(p) << (xdg ? xdg : "unset");
    EXPECT_EQ(*p, (root_ / ".config" / "tolvane" / "config.json").string())
        << (xdg ? xdg : "unset");
  }
  ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(ConfigTest, AFileThatIsNoSmallRegularFileIsAnErrorNotTheDefaults) {
  const fs::path file = root_ / "tolvane" / "config.json";
  fs::create_directories(root_ / "tolvane");
  const std::string notRegular = "read " + file.string() + ": not a regular file";
  const std::string broken =
      file.string() + ": not a JSON object of settings; fix or remove the file";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, notRegular},  // must not block
      {"/dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, notRegular},  // must not grow
      {"not json", [&] { writeFile("not json"); }, broken},
      {"truncated", [&] { writeFile(R"({"token": "tlv_)"); }, broken},
      {"a list", [&] { writeFile("[1]"); }, broken},
  };
  for (const auto& c : cases) {
    c.plant();
    auto loaded = loadConfig();
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().text(), c.want) << c.what;
    auto token = requireToken();
    ASSERT_FALSE(token) << c.what;
    EXPECT_EQ(token.error().text(), loaded.error().text());
    fs::remove(file);
  }
}

}  // namespace
}  // namespace tolvane
