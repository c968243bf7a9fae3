// The skill teaches agents the tool server's names: each one it mentions must exist, and it
// keeps the shape agent hosts read (front matter, sections in order, the install marker).
#include "tolvane/agent/skill.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "tolvane/api/client.h"
#include "tolvane/mcp/server.h"
#include "tolvane/mcp/tools.h"
#include "tolvane/version.h"

namespace tolvane {
namespace {

std::set<std::string> matches(std::string_view text, const char* pattern) {
  RE2 re(pattern);
  std::set<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string m;
  while (RE2::FindAndConsume(&in, re, &m))
    out.insert(m);
  return out;
}

TEST(Skill, NamesOnlyRegisteredToolsAndResources) {
  mcp::Server server(mcp::ServerOptions{"tolvane", kVersion});
  Client client("http://127.0.0.1:9", "");
  mcp::registerTools(server, client);
  mcp::registerResources(server, client);
  std::set<std::string> tools, resources;
  for (const auto& t : server.tools())
    tools.insert(t.name);
  for (const auto& r : server.resources())
    resources.insert(r.uri);

  const std::set<std::string> named = matches(skillText(), R"((tolvane_[a-z0-9_]*[a-z0-9]))");
  ASSERT_FALSE(named.empty());
  for (const auto& name : named)
    EXPECT_TRUE(tools.count(name)) << name << " is not a registered tool";
  // Every resource is named, and nothing else under tolvane://.
  EXPECT_EQ(matches(skillText(), R"((tolvane://[a-z0-9/-]*[a-z0-9]))"), resources);
}

TEST(Skill, FrontMatterSectionsAndMarker) {
  const std::string text(skillText());
  ASSERT_EQ(text.rfind("---\nname: use-tolvane\ndescription: ", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\n---\n"), std::string::npos);

  std::vector<std::string> headings;
  RE2 heading(R"((?m)^#{1,2} (.+)$)");
  re2::StringPiece in(text);
  std::string h;
  while (RE2::FindAndConsume(&in, heading, &h))
    headings.push_back(h);
  const std::vector<std::string> want = {
      "Using Tolvane",
      "Orient yourself first",
      "What does this cost?",
      "Set up a new project/service",
      "Before the first deploy: tolvane.json and pre-flight",
      "Deploy the current directory",
      "The app needs a database (or Redis, or object storage)",
      "Deploy something from the marketplace",
      "Connecting one service to another (internal networking)",
      "Check status / \"is it live?\"",
      "Something's broken / debugging",
      "Limited tokens (403 / 402 from the API)",
      "Environment variables and secrets",
      "Custom domains",
      "Escalating to Tolvane support",
      "Reference data — don't guess",
      "Safety rules",
  };
  EXPECT_EQ(headings, want);

  // The installed form: the text without its trailing line ends, a blank line, the marker.
  const std::string rendered = renderSkill();
  const std::string tail = std::string("\n\n") + kSkillMarker + " v" + kVersion +
                           ". Re-run `tolvane setup agent` to reinstall. -->\n";
  ASSERT_GT(rendered.size(), tail.size());
  EXPECT_EQ(rendered.substr(rendered.size() - tail.size()), tail);
  EXPECT_NE(rendered[rendered.size() - tail.size() - 1], '\n');
}

}  // namespace
}  // namespace tolvane
