// The page summary, the health-path join, and reading request URLs as Go's url.Parse does
// (checked against the recorded vectors).
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/go_vectors.h"
#include "diagnose/diagnose.h"
#include "diagnose/request_url.h"

namespace diagnose {
namespace {

TEST(PageSummary, TitleAndVisibleText) {
  const std::string visible300(300, 'v');
  const std::vector<std::tuple<const char*, std::string, std::string, std::string>> cases = {
      {"title collapsed, tags blanked",
       "<html><head><title lang=\"en\">\n  My   Shop\n</title></head>"
       "<body><h1>Welcome</h1>\n\n<p>Open  <b>daily</b></p></body></html>",
       "My Shop", "Welcome Open daily"},
      {"scripts and styles go with their content",
       "<style>\nbody { color: red }\n</style><script type=\"module\">\nif (a < b) {}\n</script>"
       "<p>Shown</p>",
       "", "Shown"},
      {"a title matched in any case", "<TITLE>Up</TITLE><p>ok</p>", "Up", "Up ok"},
      {"plain text", "  Service Unavailable\n", "", "Service Unavailable"},
      {"long text cut to 240 bytes", "<p>" + visible300 + "</p>", "",
       visible300.substr(0, 240) + "…"},
      {"empty", "", "", ""},
  };
  for (const auto& [name, body, title, snippet] : cases) {
    auto [gotTitle, gotSnippet] = PageSummary(body);
    EXPECT_EQ(gotTitle, title) << name;
    EXPECT_EQ(gotSnippet, snippet) << name;
  }
}

TEST(JoinHealthPath, TrailingSlashesGoWhenBothAreGiven) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://web.tolvane.app/", "/health", "https://web.tolvane.app/health"},
      {"https://web.tolvane.app//", "/healthz", "https://web.tolvane.app/healthz"},
      {"https://web.tolvane.app", "/health", "https://web.tolvane.app/health"},
      {"https://web.tolvane.app/", "", "https://web.tolvane.app/"},
      {"", "/health", ""},
  };
  for (const auto& [url, path, want] : cases) {
    EXPECT_EQ(JoinHealthPath(url, path), want) << url << " + " << path;
  }
}

TEST(RequestHostname, AgreesWithGoURLParse) {
  const auto vectors = gotest::loadVectors("url.json");
  int checked = 0;
  for (const auto& c : vectors["cases"]) {
    if (c["kind"] != "parse")
      continue;
    const std::string input = gotest::bytesOf(c, "input");
    auto got = requestHostname(input);
    if (c["error"].is_null()) {
      ASSERT_TRUE(got) << input << ": " << got.error().text();
      EXPECT_EQ(*got, c["url"]["hostname"].get<std::string>()) << input;
    } else {
      ASSERT_FALSE(got) << input;
      EXPECT_EQ(got.error().text(), c["error"].get<std::string>()) << input;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace diagnose
