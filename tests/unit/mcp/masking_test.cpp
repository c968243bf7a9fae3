// Masking of likely credentials and the private-network address.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/go_vectors.h"
#include "tolvane/mcp/tools.h"

namespace tolvane::mcp {
namespace {

TEST(Masking, KeysAndValuesThatLookLikeCredentials) {
  struct Case {
    const char* key;
    const char* value;
    bool isPrivate;
  };
  const Case cases[] = {
      {"db_password", "x", true},
      {"  Db_Password\t", "x", true},
      {"OAUTH_CLIENT_ID", "abc", true},  // contains AUTH
      {"AUTHOR", "me", true},            // a plain substring test
      {"STRIPE_API_KEY", "sk", true},
      {"AWS_ACCESS_KEY_ID", "AK", true},
      {"DATABASE_URL", "postgres://host/db", true},
      {"MONGO_CONNECTION_STRING", "x", true},
      {"GITHUB_TOKEN", "", true},
      {"REDIS_URL", "redis://redis.internal:6379", false},
      {"REDIS_URL", "redis://:s3cret@redis.internal:6379", true},
      {"CACHE", "redis://user@cache:6379/0", true},
      {"ENDPOINT", "postgres://host/db?password=x", false},  // no user information
      {"CONTACT", "ops@example.test", false},                // a path, not a host
      {"BROKEN", "http://u:p@host:port/", false},            // does not parse
      {"PORT", "8080", false},
      {"NODE_ENV", "production", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPrivateEnvVar(c.key, c.value), c.isPrivate) << c.key << "=" << c.value;

  const std::map<std::string, std::string> env = {
      {"DB_PASSWORD", "hunter2"}, {"PORT", "8080"}, {"REDIS_URL", "redis://u:p@r:6379"}};
  const auto masked = redactEnvValues(env);
  EXPECT_EQ(masked,
            (std::map<std::string, std::string>{
                {"DB_PASSWORD", "[redacted]"}, {"PORT", "8080"}, {"REDIS_URL", "[redacted]"}}));
  EXPECT_EQ(env.at("DB_PASSWORD"), "hunter2");
  EXPECT_TRUE(redactEnvValues({}).empty());
}

// Whether a value carries user information is decided as Go's url.Parse decides it.
TEST(Masking, UserInformationAsGoParsesURLs) {
  const auto vectors = gotest::loadVectors("url.json");
  int checked = 0;
  for (const auto& c : vectors.at("cases")) {
    if (c.at("kind") != "parse")
      continue;
    const std::string input = gotest::bytesOf(c, "input");
    const bool want = c.at("error").is_null() && c.at("user_non_nil").get<bool>();
    EXPECT_EQ(urlHasUserInfo(input), want) << c.at("name");
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

TEST(InternalAddress, HostPortAndPeers) {
  EXPECT_FALSE(buildInternalAddress(" \t", 8080, {"a"}).has_value());

  auto full = buildInternalAddress(" web.internal ", 8080, {"worker", "db"});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(encodeRecord(*full, {true, ""}),
            std::string(R"({"host":"web.internal","port":8080,"url":"http://web.internal:8080",)") +
                R"("peers":["worker","db"],"note":)" + encodeJSONString(kInternalAddressNote) +
                "}");

  // Without a port there is no url; without peers an empty list, not null.
  auto bare = buildInternalAddress("cache.internal", 0, {});
  ASSERT_TRUE(bare.has_value());
  const auto j = nlohmann::json::parse(encodeRecord(*bare));
  EXPECT_FALSE(j.contains("port"));
  EXPECT_FALSE(j.contains("url"));
  EXPECT_EQ(j["peers"].dump(), "[]");
  EXPECT_EQ(j["note"], kInternalAddressNote);
}

}  // namespace
}  // namespace tolvane::mcp
