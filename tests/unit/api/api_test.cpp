#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tolvane/api/client.h"

namespace tolvane {
namespace {

TEST(ReadResponse, ErrorTexts) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {403, R"({"error":"forbidden"})", "forbidden (HTTP 403)"},
      {500, "<html>oops</html>", "request failed (HTTP 500)"},
      {400, R"({"error":{"code":1}})", "request failed (HTTP 400)"},
      {404, "", "request failed (HTTP 404)"},
      {401, R"({"error":""})", "request failed (HTTP 401)"},
      {302, R"({"error":"moved"})", "moved (HTTP 302)"},
  };
  for (const auto& tc : cases) {
    HttpResponse r;
    r.status = tc.status;
    r.body = tc.body;
    auto st = readResponse(r, nullptr);
    ASSERT_FALSE(st) << tc.body;
    EXPECT_EQ(st.error().text(), tc.want);
    const ApiError* ae = errorAs<ApiError>(st.error());
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->status, tc.status);
    // The status stays findable through a wrapping error.
    Error wrapped = Error::wrap("that token was not accepted: ", st.error());
    ASSERT_NE(errorAs<ApiError>(wrapped), nullptr);
    EXPECT_EQ(errorAs<ApiError>(wrapped)->status, tc.status);
  }
}

TEST(ReadResponse, SuccessBodies) {
  nlohmann::json result = {{"kept", true}};
  HttpResponse r;
  r.status = 204;
  ASSERT_TRUE(readResponse(r, &result));
  EXPECT_EQ(result, (nlohmann::json{{"kept", true}}));  // empty body leaves the result alone

  r.status = 200;
  r.body = "[]";
  ASSERT_TRUE(readResponse(r, &result));
  EXPECT_TRUE(result.is_array());
  EXPECT_TRUE(result.empty());

  r.body = "{not json";
  auto st = readResponse(r, &result);
  ASSERT_FALSE(st);
  EXPECT_EQ(errorAs<ApiError>(st.error()), nullptr);
  EXPECT_FALSE(st.error().text().empty());
}

}  // namespace
}  // namespace tolvane
