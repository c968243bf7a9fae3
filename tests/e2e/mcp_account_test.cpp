// The account, project and environment tools against the emulator: what each sends, what it
// answers, and the checks that stop it before any request.
#include "mcp_session.h"

namespace e2e {
namespace {

using nlohmann::json;

class McpAccountTest : public McpTest {};

TEST_F(McpAccountTest, WhoamiWithoutServices) {
  ASSERT_EQ(emu().setServices(json::array()), "");
  json result = call("tolvane_whoami");
  output(result);
  EXPECT_EQ(result["content"][0]["text"],
            R"({"email":"dev@example.com","services":{"total":0,"by_status":{},)"
            R"("running":0,"items":null}})");
  EXPECT_EQ(apiCalls(), (std::vector<std::string>{"GET /api/auth/me", "GET /api/services"}));
}

TEST_F(McpAccountTest, WhoamiSummarisesThirtyServicesAndListsTwentyFive) {
  json list = json::array();
  for (int i = 0; i < 30; ++i) {
    std::string status = i % 3 == 0 ? "running" : i % 3 == 1 ? "failed" : "stopped";
    if (i == 26)
      status = "";
    if (i == 27)
      status = "Running";
    json s = {{"slug", "svc-" + std::to_string(i)}, {"status", status}, {"kind", "app"}};
    if (i == 0)
      s["url"] = "https://svc-0.tolvane.app";
    list.push_back(s);
  }
  ASSERT_EQ(emu().setServices(list), "");
  json s = output(call("tolvane_whoami"))["services"];
  EXPECT_EQ(s["total"], 30);
  EXPECT_EQ(s["by_status"],
            (json{{"running", 9}, {"failed", 10}, {"stopped", 9}, {"unknown", 1}, {"Running", 1}}));
  EXPECT_EQ(s["running"], 9);
  EXPECT_EQ(s["truncated"], true);
  ASSERT_EQ(s["items"].size(), 25u);
  EXPECT_EQ(s["items"][0], (json{{"slug", "svc-0"},
                                 {"status", "running"},
                                 {"kind", "app"},
                                 {"url", "https://svc-0.tolvane.app"}}));
  EXPECT_EQ(s["items"][1], (json{{"slug", "svc-1"}, {"status", "failed"}, {"kind", "app"}}));
  EXPECT_EQ(s["items"][24]["slug"], "svc-24");
}

TEST_F(McpAccountTest, WhoamiReportsAnUnavailableServiceList) {
  emu().addFault({"GET", "/api/services", 503, R"({"error":"maintenance"})", 0, 1});
  json out = output(call("tolvane_whoami"));
  EXPECT_EQ(out, (json{{"email", "dev@example.com"},
                       {"services_note", "service summary unavailable: maintenance (HTTP 503)"}}));
  // When the account itself cannot be read, that is the call's failure.
  emu().addFault({"GET", "/api/auth/me", 500, "", 0, 1});
  EXPECT_EQ(errorText(call("tolvane_whoami")), "request failed (HTTP 500)");
  EXPECT_EQ(apiCalls(), std::vector<std::string>{"GET /api/auth/me"});
}

TEST_F(McpAccountTest, Projects) {
  json list = output(call("tolvane_list_projects"))["projects"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["slug"], "default");
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 6u);  // id, name, slug, description, role, resource_counts

  // The name goes exactly as given; a blank one makes no request.
  EXPECT_EQ(errorText(call("tolvane_create_project", {{"name", " \t "}})), "name is required");
  EXPECT_TRUE(apiCalls().empty());
  json created = output(call("tolvane_create_project", {{"name", "  Shop  "}}));
  EXPECT_EQ(bodyOf("POST", "/api/projects"), (json{{"name", "  Shop  "}, {"description", ""}}));
  EXPECT_EQ(created["slug"], "shop");

  json detail = output(call("tolvane_get_project", {{"project", " default "}}));
  EXPECT_EQ(detail["slug"], "default");
  EXPECT_FALSE(detail.contains("owner"));
  EXPECT_TRUE(detail["services"].is_array());
  EXPECT_TRUE(detail["domains"].is_array());
  EXPECT_EQ(errorText(call("tolvane_get_project", {{"project", "nope"}})),
            "project \"nope\" not found");
  EXPECT_EQ(errorText(call("tolvane_get_project", {{"project", "  "}})),
            "a project slug or id is required");
  EXPECT_TRUE(apiCalls().empty());
}

TEST_F(McpAccountTest, DeletingAProjectNeedsConfirmationAndAnEmptyProject) {
  // Refused before any request, even for a project that does not exist.
  EXPECT_EQ(errorText(call("tolvane_delete_project", {{"project", "nope"}, {"confirm", false}})),
            "confirm must be true to delete a project");
  EXPECT_TRUE(apiCalls().empty());
  json missing = call("tolvane_delete_project", {{"project", "default"}});
  EXPECT_EQ(errorText(missing), R"(validating "arguments": missing required property "confirm")");
  EXPECT_TRUE(apiCalls().empty());

  EXPECT_EQ(errorText(call("tolvane_delete_project", {{"project", "default"}, {"confirm", true}})),
            "project still has 4 services (HTTP 409) (remove the project's services and "
            "resources first)");
  output(call("tolvane_create_project", {{"name", "Scratch"}}));
  EXPECT_EQ(output(call("tolvane_delete_project", {{"project", "scratch"}, {"confirm", true}})),
            json::object());
  EXPECT_EQ(apiCalls().back().rfind("DELETE /api/projects/", 0), 0u);
}

TEST_F(McpAccountTest, Environments) {
  json envs = output(call("tolvane_list_environments", {{"project", "default"}}))["environments"];
  ASSERT_FALSE(envs.empty());
  EXPECT_EQ(envs[0]["type"], "production");
  for (const char* key :
       {"id", "project_id", "name", "type", "source_branch", "auto_deploy", "status"})
    EXPECT_TRUE(envs[0].contains(key)) << key;

  // Without name, type and branch only auto_deploy goes: the platform applies its defaults.
  json created = output(call("tolvane_create_environment", {{"project", "default"}}));
  const std::string path =
      "/api/projects/" + envs[0]["project_id"].get<std::string>() + "/environments";
  EXPECT_EQ(bodyOf("POST", path), (json{{"auto_deploy", false}}));
  EXPECT_EQ(created["type"], "staging");

  output(call("tolvane_create_environment", {{"project", "default"},
                                             {"name", "preview-1"},
                                             {"type", "preview"},
                                             {"branch", "feature/x"},
                                             {"auto_deploy", true}}));
  EXPECT_EQ(bodyOf("POST", path), (json{{"auto_deploy", true},
                                        {"name", "preview-1"},
                                        {"type", "preview"},
                                        {"source_branch", "feature/x"}}));
}

}  // namespace
}  // namespace e2e
