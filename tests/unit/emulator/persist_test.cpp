// The state file across restarts: every kind of platform record comes back as it was, with the
// uploaded sites and volume files it points at, and no usable credential is ever written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator.h"
#include "support/local_http.h"
#include "tar_fixture.h"

namespace emulator {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::tarGz;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An emulator on a state file, with a client that calls it with one token.
struct Started {
  Started(Options o, std::string bearer = "") : emu(std::move(o)) {
    port = emu.start();
    http = std::make_unique<tolvane::LocalHttp>(port);
    token = bearer.empty() ? emu.seedToken() : std::move(bearer);
  }
  tolvane::Headers auth() const { return tolvane::LocalHttp::bearer(token); }
  std::pair<int, json> call(const std::string& method, const std::string& path,
                            const json& body = nullptr) {
    auto res =
        http->send(method, path, body.is_null() ? "" : body.dump(), "application/json", auth());
    if (!res)
      return {-1, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  json get(const std::string& path) { return call("GET", path).second; }
  int status(const std::string& path, const std::string& bearer) {
    auto res = http->get(path, tolvane::LocalHttp::bearer(bearer));
    return res ? res->status : -1;
  }
  int login(const std::string& password) {
    return call("POST", "/api/auth/cli/login",
                {{"identifier", "dev@example.com"}, {"password", password}})
        .first;
  }

  Emulator emu;
  int port = -1;
  std::unique_ptr<tolvane::LocalHttp> http;
  std::string token;
};

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("emu-persist-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "state.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  Options options() const {
    return Options{.build_seconds = 0, .operation_seconds = 0, .state_file = file_};
  }
  fs::path dir_;
  std::string file_;
};

TEST_F(StateFileTest, EveryKindOfRecordAnswersTheSameAfterARestart) {
  Options o = options();
  o.seed_token = "tlv_persist_round_trip_seed";
  std::string project, addons, ticketPath, ticket, servicePath, service, builds, volumeFile, minted,
      tokens;
  const std::string bytes("volume\0bytes\xff\n", 14);
  int firstPort = 0;
  {
    Started r(o);
    ASSERT_GT(r.port, 0);
    firstPort = r.port;
    project = "/api/projects/" + r.emu.defaultProjectId();
    ASSERT_EQ(r.call("POST", project + "/addons", {{"kind", "redis"}, {"name", "kept"}}).first,
              201);
    addons = r.get(project + "/addons").dump();

    auto t = r.call("POST", "/api/tickets", {{"subject", "Kept"}, {"message", "still there?"}});
    ASSERT_EQ(t.first, 201) << t.second.dump();
    ticketPath = "/api/tickets/" + t.second["id"].get<std::string>();
    ticket = r.get(ticketPath).dump();

    std::vector<tolvane::LocalFormPart> form = {
        {"name", "site", "", ""},
        {"source", tarGz({{"index.html", 'f', "<title>kept page</title>"}}), "source.tgz",
         "application/octet-stream"}};
    auto up = r.http->postForm("/api/services/source", form, r.auth());
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 201) << up->body;
    servicePath = "/api/services/" + json::parse(up->body)["id"].get<std::string>();
    ASSERT_EQ(r.get(servicePath)["status"], "running");
    service = r.get(servicePath).dump();
    builds = r.get(servicePath + "/builds").dump();
    ASSERT_EQ(r.http->get("/apps/site/")->status, 200);

    // The first volume that takes writes, of the seeded services.
    for (const auto& s : r.get("/api/services")) {
      const std::string path = "/api/services/" + s["id"].get<std::string>();
      const json detail = r.get(path);
      for (const auto& v : detail["volumes"]) {
        if (volumeFile.empty() && !v["read_only"].get<bool>())
          volumeFile = path + "/volumes/" + v["id"].get<std::string>() + "/file";
      }
    }
    ASSERT_FALSE(volumeFile.empty());
    std::vector<tolvane::LocalFormPart> file = {{"file", bytes, "kept.bin", ""}};
    auto put = r.http->postForm(volumeFile + "?path=/kept", file, r.auth());
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status / 100, 2) << put->body;

    auto tok = r.call("POST", "/api/cli-tokens", {{"name", "ci"}, {"scope", "read"}});
    ASSERT_EQ(tok.first, 201);
    minted = tok.second["token"];
    json listed = r.get("/api/cli-tokens");
    for (auto& t : listed)
      t.erase("last_used_at");
    tokens = listed.dump();
  }
  Started r(o);
  ASSERT_GT(r.port, 0);
  EXPECT_EQ(r.get(project + "/addons").dump(), addons);
  EXPECT_EQ(r.get(ticketPath).dump(), ticket);
  EXPECT_EQ(r.get(servicePath + "/builds").dump(), builds);
  // The app's address follows the emulator to its new port.
  json now = r.get(servicePath);
  EXPECT_EQ(now["url"], r.emu.baseURL() + "/apps/site/");
  if (r.port != firstPort) {
    std::string before = service;
    const std::string from = ":" + std::to_string(firstPort) + "/";
    for (size_t at; (at = before.find(from)) != std::string::npos;)
      before.replace(at, from.size(), ":" + std::to_string(r.port) + "/");
    EXPECT_EQ(now.dump(), before);
  }
  auto page = r.http->get("/apps/site/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>kept page</title>"), std::string::npos) << page->body;
  auto got = r.http->get(volumeFile + "?path=/kept/kept.bin", r.auth());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, bytes);
  EXPECT_EQ(r.status("/api/auth/me", minted), 200);
  json listed = r.get("/api/cli-tokens");
  for (auto& t : listed)
    t.erase("last_used_at");
  EXPECT_EQ(listed.dump(), tokens);

  // The data lives beside the file, private, and is kept when the emulator ends.
  const fs::path data = file_ + ".d";
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::is_empty(data / "uploads"));
  EXPECT_FALSE(fs::is_empty(data / "volumes"));
}

TEST_F(StateFileTest, HoldsNoCredentialAndTheCredentialsStillWork) {
  std::string password, seed, signedIn, minted, console;
  {
    Started r(options());
    ASSERT_GT(r.port, 0);
    password = r.emu.seedPassword();
    seed = r.emu.seedToken();
    ASSERT_FALSE(password.empty());
    ASSERT_FALSE(seed.empty());
    auto login = r.call("POST", "/api/auth/cli/login",
                        {{"identifier", "dev@example.com"}, {"password", password}});
    ASSERT_EQ(login.first, 200);
    signedIn = login.second["token"];
    minted = r.call("POST", "/api/cli-tokens", {{"name", "ci"}}).second["token"];
    // A console link is a credential too, for its minute.
    json added = r.call("POST", "/api/projects/" + r.emu.defaultProjectId() + "/addons",
                        {{"kind", "minio"}, {"name", "files"}})
                     .second;
    const std::string path = "/api/addons/" + added["id"].get<std::string>() + "/console";
    for (int i = 0; i < 5 && console.empty(); ++i) {
      json c = r.call("POST", path).second;
      if (c["status"] == "ready")
        console = c["url"].get<std::string>().substr(r.emu.baseURL().size());
    }
    ASSERT_FALSE(console.empty());
  }
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = readFile(file_);
  ASSERT_NE(text.find("dev@example.com"), std::string::npos);
  for (const std::string& secret :
       {password, seed, signedIn, minted, console.substr(console.rfind('/') + 1)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  Started r(options(), seed);
  ASSERT_GT(r.port, 0);
  // Only hashes came back: nothing to show, but every credential still answers.
  EXPECT_EQ(r.emu.seedPassword(), "");
  EXPECT_EQ(r.emu.seedToken(), "");
  EXPECT_EQ(r.login(password), 200);
  EXPECT_EQ(r.login(password + "x"), 401);
  for (const std::string& token : {seed, signedIn, minted})
    EXPECT_EQ(r.status("/api/auth/me", token), 200) << token;
  EXPECT_EQ(r.status("/api/auth/me", "tlv_" + std::string(40, '0')), 401);
  EXPECT_EQ(r.http->get(console)->status, 200);
  EXPECT_EQ(r.http->get(console)->status, 410);  // still single-use
}

TEST_F(StateFileTest, FileOfTheEarlierFormatLoadsAndLosesItsCleartext) {
  // As written before deploys, add-ons, tickets and hashed credentials were kept.
  std::ofstream(file_) << R"({
    "next_id": 10,
    "seed_account_id": "usr_000001",
    "seed_token": "tlv_old_seed_token",
    "accounts": [{"id": "usr_000001", "email": "dev@example.com", "password": "old-password"}],
    "tokens": [{"id": "tok_000003", "token": "tlv_old_seed_token", "account_id": "usr_000001",
                "name": "seed", "spend_cap_cents": null}],
    "projects": [{"id": "prj_000002", "slug": "default", "name": "Default",
                  "account_id": "usr_000001"}],
    "services": [{"id": "svc_000004", "slug": "web", "project_id": "prj_000002",
                  "kind": "app", "status": "running"}]
  })";
  {
    Started r(options(), "tlv_old_seed_token");
    ASSERT_GT(r.port, 0) << r.emu.startError();
    EXPECT_EQ(r.get("/api/auth/me")["user"]["email"], "dev@example.com");
    EXPECT_EQ(r.login("old-password"), 200);
    EXPECT_EQ(r.get("/api/tickets"), json::array());
    EXPECT_EQ(r.get("/api/projects/prj_000002/addons"), json::array());
    EXPECT_EQ(r.get("/api/services/svc_000004/builds"), json::array());
    EXPECT_EQ(r.get("/api/services").size(), 1u);
  }
  const std::string text = readFile(file_);
  EXPECT_EQ(text.find("old-password"), std::string::npos);
  EXPECT_EQ(text.find("tlv_old_seed_token"), std::string::npos);
  Started again(options(), "tlv_old_seed_token");
  EXPECT_EQ(again.login("old-password"), 200);
  EXPECT_EQ(again.status("/api/auth/me", "tlv_old_seed_token"), 200);
}

}  // namespace
}  // namespace emulator
