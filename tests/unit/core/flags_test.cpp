#include "core/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "core/go_vectors.h"
#include "core/gofmt.h"

namespace tolvane {
namespace {

using gotest::loadVectors;
using nlohmann::json;

// The flag set the vectors were recorded with, defined from their own description.
struct DeployFlags {
  std::unique_ptr<FlagSet> fs;
  std::map<std::string, std::string*> strings;
  std::map<std::string, bool*> bools;
  std::map<std::string, int64_t*> ints;
  std::map<std::string, StringList*> lists;

  DeployFlags(const std::string& name, const json& defs) : fs(std::make_unique<FlagSet>(name)) {
    for (const auto& d : defs) {
      const std::string flag = d.at("name");
      const std::string kind = d.at("kind");
      const std::string def = d.at("default");
      const std::string usage = d.at("usage");
      if (kind == "string") {
        strings[flag] = fs->String(flag, def, usage);
      } else if (kind == "bool") {
        bools[flag] = fs->Bool(flag, def == "true", usage);
      } else if (kind == "int") {
        ints[flag] = fs->Int(flag, std::stoll(def), usage);
      } else {
        lists[flag] = fs->List(flag, usage);
      }
    }
  }

  json values() const {
    json v = json::object();
    for (const auto& [k, p] : strings)
      v[k] = *p;
    for (const auto& [k, p] : bools)
      v[k] = *p;
    for (const auto& [k, p] : ints)
      v[k] = *p;
    for (const auto& [k, p] : lists)
      v[k] = p->items;
    return v;
  }
};

const json& flagVectors() {
  static const json* v = new json(loadVectors("flag.json"));
  return *v;
}

TEST(FlagSet, MatchesGoFlagPackage) {
  const json& file = flagVectors();
  const json& defs = file.at("extra").at("deploy_flags");
  ASSERT_FALSE(file.at("cases").empty());
  for (const auto& c : file.at("cases")) {
    const std::string name = c.at("name");
    const std::string set = c.at("flagset");
    DeployFlags flags(set, set == "deploy" ? defs : json::array());
    std::ostringstream out;
    flags.fs->setOutput(&out);

    const Status st = flags.fs->parse(c.at("args").get<std::vector<std::string>>());
    if (c.at("error").is_null()) {
      EXPECT_TRUE(st.has_value()) << "case: " << name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << "case: " << name;
      EXPECT_EQ(st.error().text(), c.at("error").get<std::string>()) << "case: " << name;
      EXPECT_EQ(isHelpError(st.error()), c.at("is_err_help").get<bool>()) << "case: " << name;
    }
    EXPECT_EQ(out.str(), c.at("output").get<std::string>()) << "case: " << name;
    EXPECT_EQ(flags.fs->args(), c.at("positional").get<std::vector<std::string>>())
        << "case: " << name;
    const auto visited = c.at("visited").get<std::vector<std::string>>();
    EXPECT_EQ(flags.fs->visited(), visited) << "case: " << name;
    for (const auto& d : defs) {
      const std::string flag = d.at("name");
      const bool named = std::find(visited.begin(), visited.end(), flag) != visited.end();
      EXPECT_EQ(isFlagSet(*flags.fs, flag), named) << "case: " << name << ", flag " << flag;
    }
    if (!c.at("values").is_null()) {
      EXPECT_EQ(flags.values(), c.at("values")) << "case: " << name;
    }
  }
}

TEST(FlagSet, UsageBlocks) {
  const json& extra = flagVectors().at("extra");
  DeployFlags deploy("deploy", extra.at("deploy_flags"));
  EXPECT_EQ(deploy.fs->usage(), extra.at("deploy_usage").get<std::string>());
  EXPECT_EQ(deploy.fs->defaults(), extra.at("deploy_print_defaults").get<std::string>());
  FlagSet mcp("mcp");
  EXPECT_EQ(mcp.usage(), extra.at("mcp_usage").get<std::string>());
}

TEST(FlagSet, DefaultsShownAsGoShowsThem) {
  FlagSet fs("x");
  fs.Bool("b", true, "on by default");
  fs.Int("n", -3, "a `count` of things");
  fs.String("s", "a\"b", "quoted default");
  fs.List("v", "repeatable");
  EXPECT_EQ(fs.defaults(),
            "  -b\ton by default (default true)\n"
            "  -n count\n    \ta count of things (default -3)\n"
            "  -s string\n    \tquoted default (default \"a\\\"b\")\n"
            "  -v value\n    \trepeatable\n");
}

// Every bad number or boolean of the parse vectors reaches the user as the flag package
// words it.
TEST(FlagSet, ValueErrorsMatchParseVectors) {
  const json cases = loadVectors("parse.json").at("cases");
  for (const auto& c : cases) {
    if (c.at("flag_message").is_null())
      continue;
    const std::string input = c.at("input");
    FlagSet fs("deploy");
    std::ostringstream out;
    fs.setOutput(&out);
    int64_t* port = fs.Int("port", 0, "");
    bool* yes = fs.Bool("yes", false, "");
    const bool isInt = c.at("func") == "ParseInt";
    const Status st = fs.parse({(isInt ? "-port=" : "-yes=") + input});
    ASSERT_FALSE(st.has_value()) << goQuote(input);
    EXPECT_EQ(st.error().text(), c.at("flag_message").get<std::string>()) << goQuote(input);
    // Like Go's setters, the variable keeps what the failed parse produced.
    if (isInt) {
      EXPECT_EQ(*port, c.at("value").get<int64_t>()) << goQuote(input);
    } else {
      EXPECT_FALSE(*yes) << goQuote(input);
    }
  }
}

TEST(FlagSet, ValueFollowingInNextArgumentAndListText) {
  FlagSet fs("deploy");
  std::ostringstream out;
  fs.setOutput(&out);
  StringList* env = fs.List("env", "");
  bool* yes = fs.Bool("yes", false, "");
  ASSERT_TRUE(fs.parse({"--env", "A=1", "-env=B=2,3", ".", "--yes"}));
  EXPECT_EQ(env->str(), "A=1,B=2,3");
  EXPECT_FALSE(*yes);
  EXPECT_EQ(fs.args(), (std::vector<std::string>{".", "--yes"}));
  EXPECT_EQ(StringList{}.str(), "");
  EXPECT_EQ(out.str(), "");
}

TEST(ParseKV, SplitsAtFirstEquals) {
  auto kv = parseKV({"A=1", "B=", "C=x=y", "A=2"});
  ASSERT_TRUE(kv) << kv.error().text();
  EXPECT_EQ(*kv, (std::map<std::string, std::string>{{"A", "2"}, {"B", ""}, {"C", "x=y"}}));
  EXPECT_TRUE(parseKV({})->empty());
}

TEST(ParseKV, RejectsItemsWithoutKey) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"=v"}, "invalid KEY=VALUE: \"=v\""},
      {{"A=1", "novalue"}, "invalid KEY=VALUE: \"novalue\""},
      {{""}, "invalid KEY=VALUE: \"\""},
      {{"tab\there"}, "invalid KEY=VALUE: \"tab\\there\""},
  };
  for (const auto& [items, want] : cases) {
    auto kv = parseKV(items);
    ASSERT_FALSE(kv) << want;
    EXPECT_EQ(kv.error().text(), want);
  }
}

}  // namespace
}  // namespace tolvane
