// The token requests, over the in-memory transport.
#include "tolvane/api/tokens.h"

#include <gtest/gtest.h>

#include "support/request_cases.h"

namespace tolvane {
namespace {

// A limit that is not asked for is not sent: the platform would read a zero cap or an empty
// project as one.
TEST(Tokens, SendOnlyTheLimitsAskedFor) {
  struct Case {
    tokenRequest request;
    std::string body;
  };
  const Case cases[] = {
      {{.name = "ci"}, R"({"name":"ci","scope":"full"})"},
      {{.name = "bot", .readOnly = true, .projectId = "prj_1", .spendCapCents = 2550},
       R"({"name":"bot","project_id":"prj_1","scope":"read","spend_cap_cents":2550})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    FakeTransport api;
    api.answer("POST /api/cli-tokens", 200, R"({"token":"tlv_x","spend_cap_cents":2550})");
    const Client c = fakeClient(api);
    auto got = createToken(c, tc.request);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->token, "tlv_x");
    EXPECT_EQ(got->spendCapCents, 2550);
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].body, tc.body);
  }
}

TEST(Tokens, RevokeKeepsTheIdOneSegment) {
  FakeTransport api;
  api.answer("DELETE /api/cli-tokens/..%2Fservices", 204, "");
  const Client c = fakeClient(api);
  auto st = revokeToken(c, "../services");
  EXPECT_TRUE(st) << st.error().text();
}

}  // namespace
}  // namespace tolvane
