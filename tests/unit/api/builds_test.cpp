// The build and release requests, over the in-memory transport.
#include "tolvane/api/builds.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support/request_cases.h"

namespace tolvane {
namespace {

TEST(Builds, EachRequestBuildsItsPath) {
  expectRequests({
      // An id from the user or the agent stays one path segment.
      {"GET /api/services/svc_1/builds/b%2F..%3Fx/logs", "",
       [](const Client& c) -> Status {
         TRY(getBuildLogs(c, "svc_1", "b/..?x"));
         return {};
       }},
      {"GET /api/services/svc_1/builds/b_1/explain", "",
       [](const Client& c) -> Status {
         TRY(explainBuild(c, "svc_1", "b_1"));
         return {};
       }},
      {"GET /api/services/svc_1/releases/r%201/logs", "",
       [](const Client& c) -> Status {
         TRY(getReleaseLogs(c, "svc_1", "r 1"));
         return {};
       }},
      {"POST /api/services/svc_1/rollback", R"({"build_id":"b_1"})",
       [](const Client& c) -> Status {
         TRY(rollbackService(c, "svc_1", "b_1"));
         return {};
       }},
  });
}

TEST(Builds, TheNewestIsTheFirstListed) {
  FakeTransport api;
  api.answer("GET /api/services/svc_1/builds", 200,
             R"([{"id":"b_2","status":"building"},{"id":"b_1","status":"ready"}])");
  api.answer("GET /api/services/svc_2/builds", 200, "[]");
  const Client c = fakeClient(api);
  auto newest = newestBuild(c, "svc_1");
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->id, "b_2");
  newest = newestBuild(c, "svc_2");
  ASSERT_TRUE(newest);
  EXPECT_FALSE(*newest);
  EXPECT_FALSE(newestBuild(c, "svc_3"));  // a 404 is an error, not "no builds"
}

// The records are the tools' answers too: what may be missing is left out, not sent empty.
TEST(Builds, EncodingsLeaveOutWhatIsMissing) {
  buildRow b;
  b.id = "b_1";
  EXPECT_EQ(encodeRecord(b, {.indent = ""}),
            R"({"id":"b_1","commit_sha":"","builder":"","status":"","source_type":"",)"
            R"("created_at":""})");
  releaseRow r;
  r.id = "r_1";
  EXPECT_EQ(encodeRecord(r, {.indent = ""}),
            R"({"id":"r_1","status":"","build_id":"","commit_sha":"","environment":"",)"
            R"("created_at":""})");
  EXPECT_EQ(encodeRecord(logRecord{"x", "failed", "", ""}, {.indent = ""}),
            R"({"logs":"x","status":"failed"})");
}

TEST(Builds, AnIgnoredRollbackAnswerNeedNotBeJSON) {
  FakeTransport api;
  api.answer("POST /api/services/svc_1/rollback", 202, "accepted");
  const Client c = fakeClient(api);
  EXPECT_TRUE(rollbackService(c, "svc_1", "b_1", Answer::kIgnored));
  EXPECT_FALSE(rollbackService(c, "svc_1", "b_1"));
}

}  // namespace
}  // namespace tolvane
