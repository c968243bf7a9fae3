// The API client over the in-memory transport: what goes out, what comes back, and what is
// refused before anything is sent.
#include "tolvane/api/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_transport.h"

namespace tolvane {
namespace {

using nlohmann::json;

TEST(ClientOverFake, SendsTheTokenAndBodyAndReadsTheAnswer) {
  FakeTransport api;
  api.answer("POST /api/projects", 201, R"({"id":"p1","slug":"shop"})");
  api.answer("GET /api/projects/p9", 404, R"({"error":"project not found"})");
  const Client c = Client("https://api.example.test", "tlv_abc").withTransport(api);

  const json body = {{"name", "Shop <1>"}};
  json got;
  ASSERT_TRUE(c.post("/api/projects", &body, &got));
  EXPECT_EQ(got["slug"], "shop");
  const auto sent = api.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tlv_abc");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Encoded as the platform's own encoder does: HTML-safe.
  EXPECT_EQ(sent[0].body, R"({"name":"Shop \u003c1\u003e"})");

  auto missing = c.get("/api/projects/p9", &got);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "project not found (HTTP 404)");

  // A streamed download reaches the sink, not memory.
  api.answer("GET /files/a", 200, "abc");
  std::string streamed;
  auto raw = c.doRequest("GET", "/files/a", nullptr, "", [&](const char* p, size_t n) -> Status {
    streamed.append(p, n);
    return {};
  });
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(streamed, "abc");
  EXPECT_EQ(raw->body, "");
}

TEST(ClientOverFake, UnsafeSettingsAreRefusedBeforeAnythingIsSent) {
  FakeTransport api;
  struct Case {
    std::string base, token, want;
  };
  const Case cases[] = {
      {"http://api.example.test", "tlv_abc",
       "the API base URL must be an https URL (plain http only to localhost), not "
       "\"http://api.example.test\""},
      {"https://api.example.test", "tlv_a\r\nHost: evil", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.base);
    const Client c = Client(tc.base, tc.token).withTransport(api);
    auto st = c.get("/api/auth/me", nullptr);
    ASSERT_FALSE(st);
    if (!tc.want.empty()) {
      EXPECT_EQ(st.error().text(), tc.want);
    }
  }
  EXPECT_TRUE(api.routes().empty());
}

}  // namespace
}  // namespace tolvane
