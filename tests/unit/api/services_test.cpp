// The service requests the commands and the tools share, over the in-memory transport.
#include "tolvane/api/services.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_transport.h"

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
    const Client c = Client("https://api.example.test", "tlv_a").withTransport(api);
    ASSERT_TRUE(updateService(c, "svc_1", tc.change));
    const auto sent = api.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, tc.body);
  }
  EXPECT_TRUE(serviceChange{}.empty());
}

}  // namespace
}  // namespace tolvane
