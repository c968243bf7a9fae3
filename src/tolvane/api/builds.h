// What a service's deploys produced: its builds and releases, their recorded output, the
// platform's explanation of a failed build, and the rollback to an earlier build.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "tolvane/api/client.h"
#include "tolvane/api/lifecycle.h"

namespace tolvane {

// A build as the platform lists it, newest first. The times that may be missing are left out
// of an encoding rather than written empty.
struct buildRow {
  std::string id, commitSHA, builder, status, sourceType, createdAt, startedAt, finishedAt;
  template <class V>
  void fields(V& v) {
    v("id", id, "build id");
    v("commit_sha", commitSHA, "commit the build was made from");
    v("builder", builder, "how the build was made");
    v("status", status, "build status word");
    v("source_type", sourceType, "where the source came from");
    v("created_at", createdAt, "RFC 3339 time the build was queued");
    v("started_at", startedAt, "RFC 3339 time the build started, or empty", kOmitEmpty);
    v("finished_at", finishedAt, "RFC 3339 time the build ended, or empty", kOmitEmpty);
  }
};

// A release (one deploy of a build) as the platform lists it, newest first.
struct releaseRow {
  std::string id, status, buildId, commitSHA, environment, createdAt, activatedAt;
  bool hasLogs = false;
  template <class V>
  void fields(V& v) {
    v("id", id, "release id");
    v("status", status, "release status word; \"failed\" when it did not go live");
    v("build_id", buildId, "the build it puts live");
    v("commit_sha", commitSHA, "commit of that build");
    v("environment", environment, "environment it was released to");
    v("created_at", createdAt, "RFC 3339 time the release was made");
    v("activated_at", activatedAt, "RFC 3339 time it went live, or empty", kOmitEmpty);
    v("has_logs", hasLogs, "deploy output was recorded", kOmitEmpty);
  }
};

// The answer of a build's or a release's log request.
struct logRecord {
  std::string logs, status, error, errorCode;
  template <class V>
  void fields(V& v) {
    v("logs", logs, "the recorded output");
    v("status", status, "status of the build or release");
    v("error", error, "why it failed, when it did", kOmitEmpty);
    v("error_code", errorCode, "machine-readable failure code, when there is one", kOmitEmpty);
  }
};

// The platform's reading of a failed build, when it has one.
struct buildExplanation {
  bool available = false;
  std::string explanation, suggestedAction;
  template <class V>
  void fields(V& v) {
    v("available", available);
    v("explanation_fa", explanation);
    v("suggested_action", suggestedAction);
  }
};

// The API paths of a service's builds and releases.
std::string buildsPath(const std::string& serviceId);
std::string releasesPath(const std::string& serviceId);

Result<std::vector<buildRow>> listBuilds(const Client& c, const std::string& serviceId);
// The newest build (the platform lists them newest first); nullopt when there is none.
Result<std::optional<buildRow>> newestBuild(const Client& c, const std::string& serviceId);
// The ids below are escaped, so that whatever is passed stays one path segment.
Result<logRecord> getBuildLogs(const Client& c, const std::string& serviceId,
                               const std::string& buildId);
Result<buildExplanation> explainBuild(const Client& c, const std::string& serviceId,
                                      const std::string& buildId);

Result<std::vector<releaseRow>> listReleases(const Client& c, const std::string& serviceId);
Result<logRecord> getReleaseLogs(const Client& c, const std::string& serviceId,
                                 const std::string& releaseId);

// POST /api/services/{id}/rollback {"build_id": …}: puts that build live again.
Result<operationResponse> rollbackService(const Client& c, const std::string& serviceId,
                                          const std::string& buildId,
                                          Answer answer = Answer::kRead);

}  // namespace tolvane
