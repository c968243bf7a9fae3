// The agent deploy engine against an in-process emulator: each outcome row with its note,
// the form a creation sends, and the diagnosis with its logs cut; plus truncateLogs. The
// engine's waits run on a fake clock, so nothing here sleeps.
#include "tolvane/deploy/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "emulator.h"
#include "tolvane/deploy/diagnosis.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(TruncateLogs, KeepsTheTailBehindAMarker) {
  EXPECT_EQ(truncateLogs("", 10), "");
  EXPECT_EQ(truncateLogs("0123456789", 10), "0123456789");
  EXPECT_EQ(truncateLogs("0123456789ab", 10), "[… 2 earlier bytes omitted …]\n23456789ab");
  const std::string big = std::string(500, 'a') + std::string(12000, 'b');
  EXPECT_EQ(truncateLogs(big, 12000),
            "[… 500 earlier bytes omitted …]\n" + std::string(12000, 'b'));
}

class EngineTest : public ::testing::Test {
 protected:
  virtual int buildSeconds() const { return 0; }

  void SetUp() override {
    emulator::Options o;
    o.build_seconds = buildSeconds();
    o.operation_seconds = 0;
    emu_ = std::make_unique<emulator::Emulator>(o);
    ASSERT_GT(emu_->start(), 0) << emu_->startError();
    root_ = fs::temp_directory_path() /
            ("tolvane-engine-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
    // The engine's clock moves only when it sleeps; URL checks do not wait between tries.
    opts_.now = [this] { return now_; };
    opts_.sleep = [this](milliseconds d) {
      now_ += d;
      ++sleeps_;
    };
    opts_.verify.retryWait = milliseconds(0);
  }
  void TearDown() override {
    emu_->stop();
    fs::remove_all(root_);
  }

  std::string dir(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path d = root_ / name;
    for (const auto& [rel, content] : files) {
      fs::create_directories((d / rel).parent_path());
      std::ofstream(d / rel) << content;
    }
    return d.string();
  }

  Client client() const { return Client(emu_->baseURL(), emu_->seedToken()); }

  Result<deployResult> deploy(deployServiceSourceInput in) {
    return deployFromDirectory(client(), std::move(in), opts_);
  }

  // The text fields of the last creation upload, read back from the emulator's journal.
  std::map<std::string, std::string> lastCreationFields() {
    std::map<std::string, std::string> out;
    for (const auto& r : emu_->requests()) {
      if (r.method != "POST" || r.path != "/api/services/source")
        continue;
      out.clear();
      static const std::regex kField(
          "Content-Disposition: form-data; name=\"([^\"]+)\"\r\n\r\n([^\r]*)\r\n");
      for (std::sregex_iterator it(r.body.begin(), r.body.end(), kField), end; it != end; ++it)
        out[(*it)[1]] = (*it)[2];
    }
    return out;
  }

  std::unique_ptr<emulator::Emulator> emu_;
  fs::path root_;
  DeployEngineOptions opts_;
  std::chrono::steady_clock::time_point now_{};
  int sleeps_ = 0;
};

const std::map<std::string, std::string> kSite = {{"index.html", "<title>hi</title>hello"}};

TEST_F(EngineTest, WaitFalseReturnsAtOnceWithTheLinkWritten) {
  deployServiceSourceInput in;
  in.path = dir("site", kSite);
  in.wait = false;
  auto r = deploy(in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "provisioning");
  EXPECT_EQ(r->slug, "site");
  EXPECT_EQ(r->note,
            "The build was queued. Poll tolvane_get_service until status is \"running\", then "
            "call tolvane_diagnose_service if it reaches \"failed\".");
  EXPECT_TRUE(fs::exists(fs::path(in.path) / ".tolvane/service.json"));
  EXPECT_FALSE(r->verification.has_value());
}

TEST_F(EngineTest, CreationFormMergesTolvaneJsonUnderTheInput) {
  struct Case {
    const char* name;
    std::string config;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"no variables anywhere",
       "",
       {},
       {{"name", "app"}, {"framework", "auto"}, {"private", "false"}, {"env", "null"}}},
      {"input wins per key, config fills blanks",
       R"({"name":"web-app","env":{"A":"1","B":"2"},"port":8081,"private":true,)"
       R"("start_command":"node s.js","dockerfile":"Dockerfile"})",
       {{"A", "9"}},
       {{"name", "web-app"},
        {"framework", "auto"},
        {"private", "true"},
        {"env", R"({"A":"9","B":"2"})"},
        {"internal_port", "8081"},
        {"start_command", "node s.js"},
        {"dockerfile_path", "Dockerfile"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = kSite;
    if (!c.config.empty())
      files["tolvane.json"] = c.config;
    deployServiceSourceInput in;
    in.path = dir("app", files);
    in.env = c.env;
    in.wait = false;
    fs::remove(fs::path(in.path) / ".tolvane/service.json");
    ASSERT_TRUE(deploy(in));
    EXPECT_EQ(lastCreationFields(), c.want);
  }
}

TEST_F(EngineTest, RunningServiceIsVerifiedAtItsHealthPath) {
  auto files = kSite;
  files["tolvane.json"] = R"({"health_path":"/index.html"})";
  deployServiceSourceInput in;
  in.path = dir("site", files);
  auto r = deploy(in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->url, emu_->baseURL() + "/apps/site/");
  ASSERT_TRUE(r->verification);
  EXPECT_EQ(r->verification->url, emu_->baseURL() + "/apps/site/index.html");
  EXPECT_TRUE(r->verification->ok);
  EXPECT_EQ(r->verification->title, "hi");
  EXPECT_FALSE(r->diagnosis);
  EXPECT_EQ(r->note, "");
}

TEST_F(EngineTest, RunningServiceWhoseURLFailsGetsADiagnosisWithoutBuildLogs) {
  emu_->addFault({"GET", "/apps/site/", 502, "bad gateway", 0, 10});
  deployServiceSourceInput in;
  in.path = dir("site", kSite);
  // The tool server owns standard output: the engine writes nothing anywhere.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = deploy(in);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "running");
  ASSERT_TRUE(r->verification);
  EXPECT_FALSE(r->verification->ok);
  EXPECT_EQ(r->verification->statusCode, 502);
  ASSERT_TRUE(r->diagnosis);
  EXPECT_EQ(r->diagnosis->buildLogs, "");
  EXPECT_EQ(r->diagnosis->buildStatus, "ready");
  EXPECT_NE(r->diagnosis->containerLogs.find("Container started"), std::string::npos);
  EXPECT_EQ(r->note,
            "The container is running but the URL did not answer successfully. Read "
            "`diagnosis.fix_hints` and `container_logs`, fix the cause and redeploy.");
}

TEST_F(EngineTest, FailedBuildGetsADiagnosisWithItsLogsCut) {
  const std::string huge = "compiler exploded: " + std::string(13000, 'x');
  emu_->failNextOperation("build", huge);
  deployServiceSourceInput in;
  in.path = dir("site", kSite);
  auto r = deploy(in);
  ASSERT_TRUE(r) << r.error().text();  // a failed app is a result, not an error
  EXPECT_EQ(r->status, "failed");
  ASSERT_TRUE(r->diagnosis);
  const auto& d = *r->diagnosis;
  EXPECT_EQ(d.service, "site");
  EXPECT_EQ(d.buildStatus, "failed");
  EXPECT_EQ(d.buildError, huge);
  ASSERT_EQ(d.buildLogs.rfind("[… ", 0), 0u) << d.buildLogs.substr(0, 80);
  EXPECT_EQ(d.buildLogs.size() - d.buildLogs.find("\n") - 1, kDeployLogBytes);
  EXPECT_NE(d.explanation, "");  // the platform explains failed builds
  EXPECT_NE(d.suggestedFix, "");
  EXPECT_FALSE(d.verification) << "only a running service is verified";
  EXPECT_EQ(r->note,
            "The deploy did not come up. The build/container logs and any platform explanation "
            "are in `diagnosis` — fix the cause and call tolvane_deploy_service_source again.");
}

TEST_F(EngineTest, NodeAppWithoutStartScriptIsDiagnosedWithAHint) {
  deployServiceSourceInput in;
  in.path = dir("api", {{"package.json", R"({"name":"api"})"}});
  auto r = deploy(in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "failed");
  ASSERT_FALSE(r->preflight.empty());
  EXPECT_EQ(r->preflight[0].code, "missing_start_script");
  ASSERT_TRUE(r->diagnosis);
  ASSERT_FALSE(r->diagnosis->fixHints.empty());
  EXPECT_EQ(r->diagnosis->fixHints[0].code, "missing_start_script");
}

TEST_F(EngineTest, ErrorsBeforeTheBuildBegins) {
  deployServiceSourceInput in;
  in.path = (root_ / "missing").string();
  auto r = deploy(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "\"" + in.path + "\" is not a directory");

  in.path = dir("site", kSite);
  in.service = "nope";
  r = deploy(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "service \"nope\" not found");
}

class SlowEngineTest : public EngineTest {
 protected:
  int buildSeconds() const override { return 3600; }
};

TEST_F(SlowEngineTest, TimeLimitReportsTheLastStatusWithACompactDuration) {
  struct Case {
    int64_t timeout;
    const char* shown;
    int sleeps;          // 2 s each, until the clock has passed the limit
    const char* status;  // the first deploy creates the service, the others redeploy it
  } cases[] = {
      {30, "30s", 16, "provisioning"}, {0, "3m0s", 91, "deploying"}, {-5, "3m0s", 91, "deploying"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    deployServiceSourceInput in;
    in.path = dir("site", kSite);
    in.timeoutSeconds = c.timeout;
    sleeps_ = 0;
    auto r = deploy(in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->note, std::string("Still building after ") + c.shown +
                           ". Poll tolvane_get_service until status is \"running\" or \"failed\".");
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_FALSE(r->diagnosis);
  }
}

// The tool server's answer time: an unsized wait ends there, its last sleep cut short so no
// poll lies past it, with the time it stands for in the note; a sized wait is the caller's.
TEST_F(SlowEngineTest, AnUnsizedWaitEndsWhenTheAnswerIsDue) {
  struct Case {
    int64_t timeout;
    const char* shown;
    milliseconds waited;  // on the engine's clock
  } cases[] = {{0, "45s", milliseconds(45001)}, {120, "2m0s", milliseconds(122000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    deployServiceSourceInput in;
    in.path = dir("site", kSite);
    in.timeoutSeconds = c.timeout;
    const auto start = now_;
    opts_.answerBy = start + std::chrono::seconds(45);
    opts_.answerWithin = std::chrono::seconds(45);
    std::vector<std::string> phases;
    opts_.progress = [&](const std::string& phase, double) {
      if (phases.empty() || phases.back() != phase)
        phases.push_back(phase);
    };
    auto r = deploy(in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->note, std::string("Still building after ") + c.shown +
                           ". Poll tolvane_get_service until status is \"running\" or \"failed\".");
    EXPECT_EQ(now_ - start, c.waited);
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases[0], "packing");
    EXPECT_EQ(phases[1], "uploading");
    EXPECT_EQ(phases.back(), r->status);
  }
}

// A caller that stops waiting ends the wait at its next check, whatever the limit, and the
// clock is not what tells it so.
TEST_F(SlowEngineTest, ACancelledWaitEndsAtItsNextCheck) {
  deployServiceSourceInput in;
  in.path = dir("site", kSite);
  in.timeoutSeconds = 3600;
  opts_.cancelled = [this] { return sleeps_ >= 2; };
  auto r = deploy(in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "provisioning");
  EXPECT_EQ(sleeps_, 2);
  EXPECT_EQ(r->note,
            "Still building after 1h0m0s. Poll tolvane_get_service until status is "
            "\"running\" or \"failed\".");
}

}  // namespace
}  // namespace tolvane
