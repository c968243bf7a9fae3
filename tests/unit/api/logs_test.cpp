// The log and exec requests, over the in-memory transport.
#include "tolvane/api/logs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/request_cases.h"

namespace tolvane {
namespace {

TEST(Logs, TheQuerySendsOnlyWhatWasAskedFor) {
  struct Case {
    logQuery q;
    std::string route;
  };
  const Case cases[] = {
      {{}, "GET /api/services/svc_1/logs?tail=200"},
      // Blank filters are not sent; the level goes in lower case; tail goes as given.
      {{.tail = 0, .since = "  ", .grep = " ", .level = " "},
       "GET /api/services/svc_1/logs?tail=0"},
      {{.tail = 50, .since = " 10m ", .grep = "a b&c", .level = " ERROR ", .invert = true},
       "GET /api/services/svc_1/logs?grep=a+b%26c&invert=true&level=error&since=10m&tail=50"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route);
    FakeTransport api;
    api.answer(tc.route, 200, R"({"logs":"l\n","status":"running","filtered":true})");
    const Client c = fakeClient(api);
    auto r = getLogs(c, "svc_1", tc.q);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->logs, "l\n");
    EXPECT_TRUE(r->filtered);
  }
}

TEST(Exec, TheTimeLimitTravelsOnlyWhenGiven) {
  struct Case {
    execRequest r;
    std::string body;
  };
  const Case cases[] = {
      {{"ls -la"}, R"({"command":"ls -la"})"},
      {{"ls", 0}, R"({"command":"ls","timeout_seconds":0})"},
      {{"ls", 45}, R"({"command":"ls","timeout_seconds":45})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    FakeTransport api;
    // A failed command is the answer, not an error of the request.
    api.answer("POST /api/services/svc_1/exec", 200,
               R"({"output":"no such file","success":false,"error":"exit status 2"})");
    const Client c = fakeClient(api);
    auto r = execCommand(c, "svc_1", tc.r);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, "exit status 2");
    EXPECT_EQ(api.requests()[0].body, tc.body);
  }
}

}  // namespace
}  // namespace tolvane
