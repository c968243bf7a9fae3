// The variable stores' requests, over the in-memory transport.
#include "tolvane/api/variables.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support/request_cases.h"

namespace tolvane {
namespace {

TEST(Variables, WritesGoToTheirStoreWithTheirBody) {
  expectRequests({
      // Both flags travel even when false: the PUT replaces the variable whole.
      {"PUT /api/services/svc_1/variables",
       R"({"build_time":false,"is_secret":false,"key":"A","value":"1"})",
       [](const Client& c) {
         return setServiceVariable(c, "svc_1", {"A", "1"});
       }},
      {"PUT /api/environments/env_1/variables", R"({"build_time":true,"key":"A","value":"x y"})",
       [](const Client& c) {
         return setEnvironmentVariable(c, "env_1", {"A", "x y", true});
       }},
      // A key the user typed stays one path segment.
      {"DELETE /api/services/svc_1/variables/A%2FB%3F", "",
       [](const Client& c) { return unsetServiceVariable(c, "svc_1", "A/B?"); }},
      {"DELETE /api/environments/env_1/variables/A%20B", "",
       [](const Client& c) { return unsetEnvironmentVariable(c, "env_1", "A B"); }},
  });
}

TEST(Variables, TheEnvMapIsReadFromTheServiceDetail) {
  FakeTransport api;
  api.answer("GET /api/services/svc_1", 200,
             R"({"slug":"web","env":{"B":"2","A":"1","N":7},"status":"running"})");
  api.answer("GET /api/services/svc_2", 200, R"({"slug":"bare","env":null})");
  const Client c = fakeClient(api);
  auto env = getServiceEnv(c, "svc_1");
  ASSERT_TRUE(env);
  // A value of another type reads as empty rather than failing the listing.
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}, {"N", ""}}));
  env = getServiceEnv(c, "svc_2");
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->empty());
}

}  // namespace
}  // namespace tolvane
