// The template marketplace's requests, over the in-memory transport.
#include "tolvane/api/templates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/request_cases.h"

namespace tolvane {
namespace {

// A deploy keeps the names of the generated secrets and nothing of their values.
TEST(Templates, ADeployKeepsOnlyTheSecretsNames) {
  FakeTransport api;
  api.answer("POST /api/services/templates/n8n%2Fpro/deploy", 200,
             R"({"stack_id":"stk_1","template":"n8n/pro","services":[{"slug":"n8n"}],)"
             R"("secrets":{"DB_PASSWORD":"hunter2","ADMIN_TOKEN":"s3cr3t"}})");
  const Client c = fakeClient(api);
  auto d = deployTemplate(c, "n8n/pro", "", std::nullopt);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->stackId, "stk_1");
  EXPECT_EQ(d->secretKeys, (std::vector<std::string>{"ADMIN_TOKEN", "DB_PASSWORD"}));
  EXPECT_EQ(api.requests()[0].body, R"({"name":""})");

  ASSERT_TRUE(deployTemplate(c, "n8n/pro", "flows", std::string("prj_1")));
  EXPECT_EQ(api.requests()[1].body, R"({"name":"flows","project_id":"prj_1"})");
}

}  // namespace
}  // namespace tolvane
