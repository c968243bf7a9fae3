// The order the tools are registered in, and the console tool's polling against an
// in-process emulator with a short wait: bounded attempts, and a wait that ends the moment
// the call is cancelled.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "emulator.h"
#include "tolvane/mcp/mcp_tools.h"

namespace tolvane::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(RegisterTools, AllFiftyTwoInTableOrderWithTheirClasses) {
  constexpr auto R = ToolClass::ReadOnly, C = ToolClass::Change, D = ToolClass::Destructive,
                 N = ToolClass::None;
  const std::vector<std::pair<std::string, ToolClass>> want = {
      {"tolvane_whoami", R},
      {"tolvane_list_projects", R},
      {"tolvane_get_project", R},
      {"tolvane_create_project", C},
      {"tolvane_delete_project", D},
      {"tolvane_list_environments", R},
      {"tolvane_create_environment", C},
      {"tolvane_list_services", R},
      {"tolvane_get_service", R},
      {"tolvane_create_service", C},
      {"tolvane_deploy_service_source", C},
      {"tolvane_preflight", R},
      {"tolvane_update_service", C},
      {"tolvane_service_lifecycle", C},
      {"tolvane_suspend_service", D},
      {"tolvane_resume_service", C},
      {"tolvane_delete_service", D},
      {"tolvane_list_env_vars", R},
      {"tolvane_set_env_vars", C},
      {"tolvane_remove_env_vars", D},
      {"tolvane_list_variables", R},
      {"tolvane_set_variable", C},
      {"tolvane_remove_variable", D},
      {"tolvane_list_domains", R},
      {"tolvane_add_domain", C},
      {"tolvane_verify_domain", C},
      {"tolvane_remove_domain", D},
      {"tolvane_get_logs", R},
      {"tolvane_exec", C},
      {"tolvane_list_builds", R},
      {"tolvane_get_build_logs", R},
      {"tolvane_list_releases", R},
      {"tolvane_get_release_logs", R},
      {"tolvane_rollback_service", D},
      {"tolvane_list_templates", R},
      {"tolvane_get_template", R},
      {"tolvane_deploy_template", C},
      {"tolvane_list_addons", R},
      {"tolvane_addon_console", N},
      {"tolvane_create_addon", C},
      {"tolvane_add_database", C},
      {"tolvane_bind_addon", C},
      {"tolvane_unbind_addon", D},
      {"tolvane_diagnose_service", R},
      {"tolvane_get_metrics", R},
      {"tolvane_get_pricing", R},
      {"tolvane_get_spending", R},
      {"tolvane_list_tickets", R},
      {"tolvane_get_ticket", R},
      {"tolvane_create_ticket", C},
      {"tolvane_reply_ticket", C},
      {"tolvane_close_ticket", C},
  };
  Server s({"t", "0", 1});
  const Client c("http://127.0.0.1:9", "t");
  registerTools(s, c);
  std::vector<std::pair<std::string, ToolClass>> got;
  for (const auto& t : s.tools())
    got.emplace_back(t.name, t.cls);
  EXPECT_EQ(got, want);
}

// The console tool on a server of its own, against a fresh emulator.
class ConsoleTool : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.operation_seconds = 0;
    emu_ = std::make_unique<emulator::Emulator>(o);
    ASSERT_GT(emu_->start(), 0);
    client_ = std::make_unique<Client>(emu_->baseURL(), emu_->seedToken());
  }

  // The tool as registered with these polling options.
  const Tool& tool(PlatformToolOptions opts) {
    server_ = std::make_unique<Server>(ServerOptions{"t", "0", 1});
    registerPlatformTools(*server_, *client_, opts);
    for (const auto& t : server_->tools()) {
      if (t.name == "tolvane_addon_console")
        return t;
    }
    ADD_FAILURE() << "no console tool";
    return server_->tools().front();
  }

  // The seeded object store, whose console answers "provisioning" this many times.
  std::string objectStore(int provisioning) {
    nlohmann::json list;
    const std::string project = emu_->defaultProjectId();
    EXPECT_TRUE(client_->get("/api/projects/" + project + "/addons", &list));
    std::string id;
    for (const auto& a : list) {
      if (a["kind"] == "minio")
        id = a["id"];
    }
    httplib::Client http("127.0.0.1", emu_->port());
    json body = {{"console_provisioning", provisioning}, {"addon_id", id}};
    auto res = http.Post("/__emulator/addons", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200);
    emu_->clearRequests();
    return id;
  }

  size_t consoleRequests() const {
    size_t n = 0;
    for (const auto& r : emu_->requests())
      n += r.path.find("/console") != std::string::npos ? 1 : 0;
    return n;
  }

  std::unique_ptr<emulator::Emulator> emu_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Server> server_;
};

TEST_F(ConsoleTool, AsksAgainAfterEachWaitUntilReady) {
  const std::string id = objectStore(3);
  CancelToken token;
  auto out = tool({30, 1ms}).handler(CallContext{token}, {{"addon", id}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*out)["status"], "ready");
  EXPECT_EQ((*out)["note"],
            "Single-use link, valid for one minute: give it to the user to open in a browser.");
  EXPECT_EQ(consoleRequests(), 4u);
}

TEST_F(ConsoleTool, GivesUpAfterThirtyAttemptsWithTheStartingNote) {
  const std::string id = objectStore(1000);
  CancelToken token;
  auto out = tool({30, 1ms}).handler(CallContext{token}, {{"addon", id}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->dump(),
            R"({"status":"provisioning","name":"files","note":"The console is still starting; )"
            R"(call again in a few seconds."})");
  EXPECT_EQ(consoleRequests(), 30u);
}

TEST_F(ConsoleTool, CancellingTheCallEndsItsWait) {
  const std::string id = objectStore(1000);
  const Tool& t = tool({30, 60s});
  CancelToken token;
  auto call = std::async(std::launch::async, [&] {
    return t.handler(CallContext{token}, {{"addon", id}});
  });
  while (consoleRequests() == 0)
    std::this_thread::sleep_for(5ms);
  token.cancel();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the wait did not end";
  auto out = call.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "context canceled");
  EXPECT_EQ(consoleRequests(), 1u);
}

}  // namespace
}  // namespace tolvane::mcp
