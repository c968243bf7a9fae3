// The lifecycle requests the commands and the tools share, over the in-memory transport.
#include "tolvane/api/lifecycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support/request_cases.h"

namespace tolvane {
namespace {

TEST(Lifecycle, EachRequestGoesToItsRouteAndNamesItsOperation) {
  using Call = std::function<Result<operationResponse>(const Client&)>;
  struct Case {
    std::string route;
    Call call;
  };
  const Case cases[] = {
      {"POST /api/services/svc_1/restart",
       [](const Client& c) { return serviceAction(c, "svc_1", "restart"); }},
      {"DELETE /api/services/svc_1", [](const Client& c) { return deleteService(c, "svc_1"); }},
      {"GET /api/services/svc_1/operations/op_9",
       [](const Client& c) { return getOperation(c, "svc_1", "op_9"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route);
    FakeTransport api;
    api.answer(tc.route, 200, R"({"operation_id":"op_9","phase":"queued"})");
    const Client c = fakeClient(api);
    auto op = tc.call(c);
    ASSERT_TRUE(op) << op.error().text();
    EXPECT_EQ(op->operationId, "op_9");
    EXPECT_EQ(op->phase, "queued");
    EXPECT_EQ(api.routes(), std::vector<std::string>{tc.route});
    EXPECT_EQ(api.requests()[0].body, "");
  }
}

// The tools only need the request to succeed: an answer that is not JSON does not fail them,
// while the commands, which read the operation from it, report it.
TEST(Lifecycle, AnIgnoredAnswerNeedNotBeJSON) {
  FakeTransport api;
  api.answer("POST /api/services/svc_1/suspend", 200, "OK");
  api.answer("DELETE /api/services/svc_1", 200, "OK");
  const Client c = fakeClient(api);
  EXPECT_TRUE(serviceAction(c, "svc_1", "suspend", Answer::kIgnored));
  EXPECT_TRUE(deleteService(c, "svc_1", Answer::kIgnored));
  EXPECT_FALSE(serviceAction(c, "svc_1", "suspend"));
  EXPECT_FALSE(deleteService(c, "svc_1"));
}

TEST(Lifecycle, APlatformRefusalKeepsItsMessage) {
  FakeTransport api;
  api.answer("POST /api/services/svc_1/start", 409, R"({"error":"service is suspended"})");
  const Client c = fakeClient(api);
  for (Answer a : {Answer::kRead, Answer::kIgnored}) {
    auto op = serviceAction(c, "svc_1", "start", a);
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error().text(), "service is suspended (HTTP 409)");
  }
}

}  // namespace
}  // namespace tolvane
