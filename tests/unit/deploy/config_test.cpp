#include "tolvane/deploy/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "deploy/temp_tree.h"

namespace tolvane {
namespace {

using testing::TempTree;

TEST(LoadDeployConfig, FollowsTheErrorTable) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: loads
    deployConfig want{};
  };
  deployConfig full;
  full.name = "web";
  full.project = "shop";
  full.framework = "node";
  full.port = 8080;
  full.isPrivate = true;
  full.buildCommand = "npm run build";
  full.startCommand = "node server.js";
  full.rootDir = "apps/web";
  full.dockerfile = "Dockerfile";
  full.buildContext = ".";
  full.env = {{"A", "1"}, {"B", ""}};
  full.envRequired = {"DATABASE_URL", ""};
  full.healthPath = "/healthz";
  deployConfig named;
  named.name = "a";
  deployConfig zeroPort;
  zeroPort.healthPath = "/health";
  deployConfig repaired;
  repaired.name = "\xef\xbf\xbdx\xef\xbf\xbd";
  repaired.port = 8080;
  repaired.envRequired = {"C"};
  deployConfig merged;
  merged.env = {{"A", "1"}, {"B", "2"}};
  merged.envRequired = {"X", "B"};

  const std::string P = "tolvane.json: ";
  const std::vector<Case> cases = {
      {"every key",
       R"({"name":"web","project":"shop","framework":"node","port":8080,"private":true,
           "build_command":"npm run build","start_command":"node server.js",
           "root_dir":"apps/web","dockerfile":"Dockerfile","build_context":".",
           "env":{"A":"1","B":null},"env_required":["DATABASE_URL",null],
           "health_path":"/healthz"})",
       "", full},
      {"null is an empty record", "null", "", {}},
      {"nulls leave members alone",
       R"({"name":null,"port":null,"private":null,"env":null})",
       "",
       {}},
      {"only the first value is read", R"({"name":"a"} {"region":1} garbage)", "", named},
      {"port 0 is unset", R"({"port":0,"health_path":"/health"})", "", zeroPort},
      {"unknown key", R"({"name":"a","region":"eu"})", P + R"(json: unknown field "region")"},
      {"first error wins", R"({"region":{"x":[1]},"port":"1"})",
       P + R"(json: unknown field "region")"},
      {"empty file", "", P + "EOF"},
      {"only white space", " \n\t", P + "EOF"},
      {"cut short", R"({"name":)", P + "unexpected EOF"},
      {"cut short in a number", R"({"port":1.)", P + "unexpected EOF"},
      {"syntax error", R"({"name" "a"})", P + R"(invalid character '"' after object key)"},
      {"bad literal", R"({"private":tru})",
       P + "invalid character '}' in literal true (expecting 'e')"},
      {"port as text", R"({"port":"3000"})",
       P + "json: cannot unmarshal string into Go struct field deployConfig.port of type int"},
      {"fractional port", R"({"port":1.5})",
       P + "json: cannot unmarshal number 1.5 into Go struct field deployConfig.port of type int"},
      {"huge port", R"({"port":99999999999999999999})",
       P + "json: cannot unmarshal number 99999999999999999999 into Go struct field "
           "deployConfig.port of type int"},
      {"private as text", R"({"private":"yes"})",
       P + "json: cannot unmarshal string into Go struct field deployConfig.private of type bool"},
      {"env value not text", R"({"env":{"A":1}})",
       P + "json: cannot unmarshal number into Go struct field deployConfig.env of type string"},
      {"env as a list", R"({"env":["A=1"]})",
       P + "json: cannot unmarshal array into Go struct field deployConfig.env of type "
           "map[string]string"},
      {"env_required item not text", R"({"env_required":[{}]})",
       P + "json: cannot unmarshal object into Go struct field deployConfig.env_required of type "
           "string"},
      {"not an object", "[1]",
       P + "json: cannot unmarshal array into Go value of type main.deployConfig"},
      // Strings are read as the decoder reads them, whatever else the file holds.
      {"invalid UTF-8 and a lone surrogate",
       "{\"name\":\"\xfex\\ud800\",\"port\":8080,\"env_required\":[\"A\",\"B\"],"
       "\"env_required\":[\"C\"]}",
       "", repaired},
      {"repeated members", R"({"env":{"A":"1"},"env":{"B":"2"},"env_required":["A","B"],
           "env_required":["X",null]})",
       "", merged},
      {"null empties a map and a list",
       R"({"env":{"A":"1"},"env":null,"env_required":["A"],
           "env_required":null})",
       "",
       {}},
      {"port beyond float64", R"({"port":1e999})",
       P + "json: cannot unmarshal number 1e999 into Go struct field deployConfig.port of type "
           "int"},
      {"name beyond float64", R"({"name":-1e999})",
       P + "json: cannot unmarshal number into Go struct field deployConfig.name of type string"},
      {"deep but within the bound",
       R"({"x":)" + std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']') + "}",
       P + R"(json: unknown field "x")"},
      {"nested too deep",
       R"({"x":)" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}",
       P + "invalid character '[' exceeded max depth"},
      {"port above range", R"({"port":65536})", P + "port 65536 is out of range"},
      {"port below range", R"({"port":-1})", P + "port -1 is out of range"},
      {"health path without slash", R"({"health_path":"health"})",
       P + "health_path must start with \"/\""},
  };
  for (const Case& c : cases) {
    TempTree dir;
    dir.write("tolvane.json", c.content);
    auto got = loadDeployConfig(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_TRUE(got->found) << c.name;
      EXPECT_EQ(got->config, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

TEST(LoadDeployConfig, MissingAndUnreadableFiles) {
  TempTree dir;
  auto none = loadDeployConfig(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  EXPECT_EQ(none->config, deployConfig{});

  dir.mkdir("tolvane.json");
  auto isDir = loadDeployConfig(dir.path());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().text(), "read " + (dir / "tolvane.json") + ": is a directory");
}

// Nothing that is not a small regular file is read: a FIFO would never deliver.
TEST(LoadDeployConfig, OnlySmallRegularFiles) {
  TempTree fifo;
  ASSERT_EQ(::mkfifo((fifo / "tolvane.json").c_str(), 0600), 0);
  auto got = loadDeployConfig(fifo.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read " + (fifo / "tolvane.json") + ": not a regular file");

  TempTree big;
  big.write("tolvane.json", "{\"name\":\"" + std::string(1 << 20, 'a') + "\"}");
  got = loadDeployConfig(big.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read " + (big / "tolvane.json") + ": larger than 1048576 bytes");
}

TEST(DeployConfig, EncodesWithoutEmptyMembers) {
  deployConfig c;
  c.name = "web";
  c.port = 3000;
  c.env = {{"A", "1"}};
  EXPECT_EQ(encodeRecord(c, {true, ""}), R"({"name":"web","port":3000,"env":{"A":"1"}})");
  EXPECT_EQ(encodeRecord(deployConfig{}, {true, ""}), "{}");
}

class InDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    saved_ = buf;
    root.mkdir("proj/web");
    ASSERT_EQ(::chdir((root / "proj").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(saved_.c_str()), 0); }
  TempTree root;

 private:
  std::string saved_;
};

TEST_F(InDirectory, ProjectNameAndNameOr) {
  EXPECT_EQ(projectName("./web/"), "web");
  EXPECT_EQ(projectName("."), "proj");
  EXPECT_EQ(projectName("web/.."), "proj");
  EXPECT_EQ(projectName("/srv/app/"), "app");
  EXPECT_EQ(projectName("/"), "/");
  EXPECT_EQ(nameOr("api", "web"), "api");
  EXPECT_EQ(nameOr(" api ", "web"), " api ");
  EXPECT_EQ(nameOr(" \t", "web"), "web");
  EXPECT_EQ(nameOr("", "."), "proj");
}

TEST(EnvGiven, MatchesTheKeyBeforeTheFirstEquals) {
  const std::vector<std::string> items = {"PORT=1", "EMPTY=", "BARE", "X=a=b"};
  EXPECT_TRUE(envGiven(items, "PORT"));
  EXPECT_FALSE(envGiven(items, "POR"));
  EXPECT_TRUE(envGiven(items, "EMPTY"));
  EXPECT_TRUE(envGiven(items, "BARE"));
  EXPECT_TRUE(envGiven(items, "X"));
  EXPECT_FALSE(envGiven(items, "X=a"));
  EXPECT_FALSE(envGiven({}, "PORT"));
}

}  // namespace
}  // namespace tolvane
