#include "reposcan/secrets.h"

#include <gtest/gtest.h>

#include "trees.h"

namespace reposcan {
namespace {

using reposcan_test::MemFileSet;
using reposcan_test::TempTree;

// Fake credentials, put together from pieces so that no scanner flags this file.
const std::string kAlnum20 = "a1B2c3D4e5F6g7H8i9J0";
const std::string kAws = std::string("AK") + "IA" + "QWERTYUIOP123456";
const std::string kStripe = std::string("sk_") + "live_" + "0123456789abcdef";
const std::string kSlack = std::string("xo") + "xb-" + "1234567890-ab";
const std::string kGitlab = std::string("gl") + "pat-" + "abc_DEF-123_456-7890x";
const std::string kGithub = std::string("gh") + "p_" + kAlnum20 + "K1L2M3N4O5P6Q7R8";
const std::string kOpenAI = std::string("sk") + "-" + kAlnum20;
const std::string kJwt = std::string("ey") + "JhbGciOiJIUzI1NiJ9" + "." + "eyJzdWIiOiIxMjM0In0" +
                         "." + "c2lnbmF0dXJlXzEyMw";
const std::string kPem = std::string("-----") + "BEGIN";

struct Hit {
  std::string rule;
  std::string redacted;
  bool operator==(const Hit&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << h.rule << ":" << h.redacted;
}

std::vector<Hit> hits(std::string_view line) {
  std::vector<Hit> out;
  for (const auto& f : scanFileForSecrets("f.txt", line))
    out.push_back({f.Rule, f.Redacted});
  return out;
}

TEST(ScanFileForSecrets, TokenRules) {
  struct Case {
    std::string line;
    std::vector<Hit> want;
  } cases[] = {
      {"id: " + kAws + "XYZ", {{"aws_access_key_id", "AKIA****************"}}},
      {"id: AK"
       "IAqwertyuiop123456",
       {}},
      {kPem + " PRIVATE KEY-----", {{"private_key", "----******************"}}},
      {kPem + " EC PRIVATE KEY-----", {{"private_key", "----********************"}}},
      {kPem + " PGP PRIVATE KEY BLOCK-----", {{"private_key", "----********************"}}},
      {kPem + " PUBLIC KEY-----", {}},
      {kPem + " DH PRIVATE KEY-----", {}},
      {"k=" + kStripe, {{"stripe_live_key", "sk_l********************"}}},
      {"k=" + kStripe.substr(0, kStripe.size() - 1), {}},
      {"k=sk_"
       "test_0123456789abcdef",
       {}},
      {kSlack, {{"slack_token", "xoxb**************"}}},
      {"xo"
       "xq-1234567890-ab",
       {}},
      {kGitlab, {{"gitlab_token", "glpa********************"}}},
      {kGithub, {{"github_token", "ghp_********************"}}},
      {"gh"
       "x_" +
           kAlnum20,
       {}},
      {"gh"
       "s_" +
           kAlnum20.substr(1),
       {}},
      {kOpenAI, {{"openai_key", "sk-a*******************"}}},
      {"Bearer " + kJwt, {{"jwt", "eyJh********************"}}},
      // Rules are tried in table order on the line, each at most once.
      {kGithub + " " + kAws + " " + kAws,
       {{"aws_access_key_id", "AKIA****************"},
        {"github_token", "ghp_********************"}}},
      {"GITHUB_TOKEN=\"" + kGithub + "\"",
       {{"github_token", "ghp_********************"},
        {"high_entropy_assignment", "GITHUB_TOKEN=ghp_********************"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hits(c.line), c.want) << c.line;
}

TEST(ScanFileForSecrets, LineRules) {
  const std::string v24 = "Zm9vYmFyYmF6cXV4MTIzNDU2";
  struct Case {
    std::string line;
    std::vector<Hit> want;
  } cases[] = {
      {"API_KEY = \"" + v24 + "\"",
       {{"high_entropy_assignment", "API_KEY=Zm9v********************"}}},
      {"  db_password: '" + v24 + "+/=_-'",
       {{"high_entropy_assignment", "db_password=Zm9v********************"}}},
      {"secretSauce=\"" + v24 + "\"",
       {{"high_entropy_assignment", "secretSauce=Zm9v********************"}}},
      {"API_KEY = \"" + v24.substr(1) + "\"", {}},
      {"API_KEY = " + v24, {}},
      {"NAME = \"" + v24 + "\"", {}},
      {"API_KEY=\"changeme" + v24 + "\"", {}},
      {"token: 'YOUR-" + v24 + "'", {}},
      {"TOKEN='testtesttesttesttesttest'", {}},
      {"  Access-Control-Allow-Origin: *  ", {{"cors_wildcard", "Access-Control-Allow-Origin: *"}}},
      {"{\"access-control-allow-origin\": \"*\"}",
       {{"cors_wildcard", "{\"access-control-allow-origin\": \"*\"}"}}},
      {"setHeader(\"Access-Control-Allow-Origin\", \"*\")", {}},
      {"DEBUG = True", {{"debug_enabled", "DEBUG = True"}}},
      {"\tdebug: 1\r", {{"debug_enabled", "debug: 1"}}},
      {"app.debug=TRUE", {{"debug_enabled", "app.debug=TRUE"}}},
      {"DEBUG=10", {}},
      {"NODEBUG=true", {}},
      {"DEBUG=false", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hits(c.line), c.want) << c.line;
}

TEST(ScanFileForSecrets, LinesAndFields) {
  // A match that only exists across a line break is no finding.
  std::string text = "first\n" + kAws + "\r\n\nAPI_KEY =\n\"Zm9vYmFyYmF6cXV4MTIzNDU2\"\nDEBUG=1\n";
  auto got = scanFileForSecrets("dir/a b.py", text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Rule, "aws_access_key_id");
  EXPECT_EQ(got[0].File, "dir/a b.py");
  EXPECT_EQ(got[0].Line, 2);
  EXPECT_EQ(got[0].Severity, "high");
  EXPECT_EQ(got[1].Rule, "debug_enabled");
  EXPECT_EQ(got[1].Line, 6);
  EXPECT_EQ(got[1].Severity, "review");
  EXPECT_TRUE(scanFileForSecrets("x", "").empty());
  EXPECT_TRUE(scanFileForSecrets("x", std::string("\0\xff\xfe binary \x80", 13)).empty());
}

TEST(Redact, KeepsFourBytesAndAtMostTwentyStars) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abc", "***"},
      {"12345678", "********"},
      {"123456789", "1234*****"},
      {"0123456789", "0123******"},
      {std::string(24, 'x'), "xxxx********************"},
      {std::string(40, 'y'), "yyyy********************"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact(c.in), c.want) << c.in;
}

TEST(ScanSecrets, WhichFilesAreScanned) {
  MemFileSet fs{
      {".env", "STRIPE=" + kStripe},
      {".env.local", kAws},
      {".env.example", kAws},
      {"config.JSON", kAws},
      {"config.json", "{\"k\": \"" + kAws + "\"}"},
      {"Makefile", kAws},
      {"app/.env", kOpenAI},
      {"vendor/lib.js", kAws},
      {"z.txt", "\n\n" + kGitlab},
  };
  auto got = ScanSecrets(fs);
  std::vector<std::tuple<std::string, std::string, int>> summary;
  for (const auto& f : got)
    summary.emplace_back(f.Rule, f.File, f.Line);
  EXPECT_EQ(summary, (std::vector<std::tuple<std::string, std::string, int>>{
                         {"committed_env_file", ".env", 1},
                         {"stripe_live_key", ".env", 1},
                         {"openai_key", "app/.env", 1},
                         {"aws_access_key_id", "config.json", 1},
                         {"gitlab_token", "z.txt", 3},
                     }));
  EXPECT_EQ(got[0].Severity, "high");
  EXPECT_EQ(got[0].Redacted, ".env");
}

TEST(ScanSecrets, ByteBudgets) {
  const std::string filler(kSecretScanFileBytes, '.');
  MemFileSet tail{{"a.txt", filler + kAws}};
  EXPECT_TRUE(ScanSecrets(tail).empty());
  // Sixteen full files are exactly 8 MiB, which still allows the next one; seventeen end it.
  for (int full : {16, 17}) {
    MemFileSet fs;
    for (int i = 0; i < full; ++i)
      fs.add("f" + std::to_string(i + 10) + ".txt", filler);
    fs.add("last.txt", kAws);
    fs.add("zz.txt", "");
    EXPECT_EQ(ScanSecrets(fs).size(), full == 16 ? 1u : 0u) << full;
    EXPECT_EQ(fs.reads.back(), full == 16 ? "last.txt" : "f26.txt") << full;
  }
}

TEST(SecretFindings, HighHitsOncePerRuleAndFileAtMostFive) {
  TempTree t;
  t.write(".env", "A=1\n");
  t.write("a.js", "// " + kAws + "\n" + kAws + "\nx\n" + kAws + "\n" + kGithub + "\n" + kJwt);
  for (const char* f : {"b.py", "c.py", "d.py", "e.py"})
    t.write(f, "DEBUG=1\n" + kStripe);
  auto got = secretFindings(t.root());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Code, "committed_env_file");
  EXPECT_EQ(got[0].Severity, "warn");
  EXPECT_EQ(got[0].File, ".env");
  EXPECT_EQ(got[0].Message, ".env is uploaded with the source and ends up in the build context.");
  EXPECT_EQ(got[0].Action,
            "Set those values with tolvane_set_variable instead, and add .env to .tolvaneignore "
            "(and .gitignore).");
  std::vector<std::string> messages;
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Code, "secret_in_source");
    EXPECT_EQ(got[i].Severity, "warn");
    EXPECT_EQ(got[i].Action,
              "Move it to an environment variable (tolvane_set_variable, secret=true) and rotate "
              "the exposed value.");
    messages.push_back(got[i].File + ": " + got[i].Message);
  }
  EXPECT_EQ(
      messages,
      (std::vector<std::string>{
          "a.js: a.js looks like it contains a hard-coded credential (aws_access_key_id, line 1).",
          "a.js: a.js looks like it contains a hard-coded credential (github_token, line 5).",
          "b.py: b.py looks like it contains a hard-coded credential (stripe_live_key, line 2).",
          "c.py: c.py looks like it contains a hard-coded credential (stripe_live_key, line 2).",
      }));
  EXPECT_TRUE(secretFindings("/nonexistent/reposcan").empty());
}

}  // namespace
}  // namespace reposcan
