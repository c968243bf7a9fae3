// The service requests the commands and the tools share, over the in-memory transport.
#include "tolvane/api/services.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/request_cases.h"

namespace tolvane {
namespace {

TEST(UpdateService, SendsOnlyWhatIsSet) {
  struct Case {
    serviceChange change;
    std::string body;
  };
  const Case cases[] = {
      {{.envUpdates = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}}},
       R"({"env_updates":{"A":"1","B":"2"}})"},
      // An empty text or list is still a change: it clears the setting.
      {{.image = "", .watchPaths = std::vector<std::string>{}}, R"({"image":"","watch_paths":[]})"},
      {{.autoDeploy = false, .internalPort = 8080, .registryUsername = "me"},
       R"({"auto_deploy":false,"internal_port":8080,"registry_username":"me"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    FakeTransport api;
    api.answer("PATCH /api/services/svc_1", 200, "{}");
    const Client c = fakeClient(api);
    ASSERT_TRUE(updateService(c, "svc_1", tc.change));
    const auto sent = api.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, tc.body);
  }
  EXPECT_TRUE(serviceChange{}.empty());
}

// The command and the tool build the same request from different inputs: the command always
// has an env map (perhaps empty) and may name an empty registry user to clear it; the tool
// sends null for no env and the user only with its token.
TEST(CreateService, BodyShowsWhatEachCallerSet) {
  struct Case {
    serviceCreation create;
    std::string body;
  };
  const Case cases[] = {
      {{.name = "web",
        .image = "nginx",
        .env = std::map<std::string, std::string>{},
        .registryUsername = ""},
       R"({"env":{},"image":"nginx","name":"web","private":false,"registry_username":""})"},
      {{.name = "web", .image = "nginx", .project = "  "},
       R"({"env":null,"image":"nginx","name":"web","private":false})"},
      {{.name = "db",
        .image = "ghcr.io/me/pg",
        .isPrivate = true,
        .env = std::map<std::string, std::string>{{"A", "1"}},
        .expose = "tcp",
        .internalPort = 5432,
        .project = " prj_1",
        .registryUsername = "me",
        .registryPassword = "tok"},
       R"({"env":{"A":"1"},"expose":"tcp","image":"ghcr.io/me/pg","internal_port":5432,)"
       R"("name":"db","private":true,"project_id":" prj_1","registry_password":"tok",)"
       R"("registry_username":"me"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    FakeTransport api;
    api.answer("POST /api/services", 200, R"({"slug":"web-1","status":"pending"})");
    const Client c = fakeClient(api);
    auto created = createService(c, tc.create);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->slug, "web-1");
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].body, tc.body);
  }
}

}  // namespace
}  // namespace tolvane
