// Tools to undo a bad deploy: builds and their logs, releases and why one did not go live,
// and rollback to an earlier build.
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "tolvane/api/services.h"
#include "tolvane/mcp/tools.h"
#include "tolvane/resources/resolve.h"
#include "tolvane/resources/service_records.h"

namespace tolvane::mcp {

namespace {

// --- inputs --------------------------------------------------------------------------------

struct buildRefInput {
  std::string service, buildId;
  template <class V>
  void fields(V& v) {
    v("service", service, "service slug or id");
    v("build_id", buildId, "the build id");
  }
};

struct releaseRefInput {
  std::string service, releaseId;
  bool onlyFailed = false;
  template <class V>
  void fields(V& v) {
    v("service", service, "service slug or id");
    v("release_id", releaseId, "the release id; omit for the newest release", kOmitEmpty);
    v("only_failed", onlyFailed, "with no release_id, pick the newest FAILED release", kOmitEmpty);
  }
};

struct rollbackInput {
  std::string service, buildId;
  bool confirm = false;
  template <class V>
  void fields(V& v) {
    v("service", service, "service slug or id");
    v("build_id", buildId, "the build id to roll back to");
    v("confirm", confirm, "must be true to confirm the rollback");
  }
};

// --- outputs: the API's answers, with the empty fields left out ----------------------------

// buildRow and releaseRow as the tools answer them: the times that may be missing are left
// out rather than sent empty.
struct buildRowOutput {
  std::string id, commitSHA, builder, status, sourceType, createdAt, startedAt, finishedAt;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("commit_sha", commitSHA);
    v("builder", builder);
    v("status", status);
    v("source_type", sourceType);
    v("created_at", createdAt);
    v("started_at", startedAt, nullptr, kOmitEmpty);
    v("finished_at", finishedAt, nullptr, kOmitEmpty);
  }
};

struct releaseRowOutput {
  std::string id, status, buildId, commitSHA, environment, createdAt, activatedAt;
  bool hasLogs = false;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("status", status);
    v("build_id", buildId);
    v("commit_sha", commitSHA);
    v("environment", environment);
    v("created_at", createdAt);
    v("activated_at", activatedAt, nullptr, kOmitEmpty);
    v("has_logs", hasLogs, nullptr, kOmitEmpty);
  }
};

struct buildListOutput {
  std::vector<buildRowOutput> builds;
  template <class V>
  void fields(V& v) {
    v("builds", builds);
  }
};

struct releaseListOutput {
  std::vector<releaseRowOutput> releases;
  template <class V>
  void fields(V& v) {
    v("releases", releases);
  }
};

struct buildLogsOutput {
  std::string logs, status, error, errorCode;
  template <class V>
  void fields(V& v) {
    v("logs", logs);
    v("status", status);
    v("error", error, nullptr, kOmitEmpty);
    v("error_code", errorCode, nullptr, kOmitEmpty);
  }
};

// The release whose deploy output to read: the newest, or with onlyFailed the newest whose
// status is exactly "failed"; "" when there is none.
std::string chooseRelease(const std::vector<releaseRow>& newestFirst, bool onlyFailed) {
  for (const auto& r : newestFirst) {
    if (!onlyFailed || r.status == "failed")
      return r.id;
  }
  return "";
}

}  // namespace

void registerBuildTools(Server& s, const Client& c) {
  addTool<serviceRefInput, buildListOutput>(
      s, "tolvane_list_builds", "List a service's recent builds.",
      [&c](const CallContext&, serviceRefInput in) -> Result<buildListOutput> {
        TRY_ASSIGN(serviceSummary svc, resolveService(c, in.service));
        nlohmann::json list;
        TRY(c.get(servicePath(svc.id) + "/builds", &list));
        return buildListOutput{decodeLenient<std::vector<buildRowOutput>>(list)};
      });

  addTool<buildRefInput, buildLogsOutput>(
      s, "tolvane_get_build_logs", "Get the logs for one build.",
      [&c](const CallContext&, buildRefInput in) -> Result<buildLogsOutput> {
        TRY_ASSIGN(serviceSummary svc, resolveService(c, in.service));
        // The id stays one path segment whatever the agent passes.
        nlohmann::json resp;
        TRY(c.get(servicePath(svc.id) + "/builds/" + pathEscape(in.buildId) + "/logs", &resp));
        return decodeLenient<buildLogsOutput>(resp);
      });

  addTool<serviceRefInput, releaseListOutput>(
      s, "tolvane_list_releases",
      "List a service's recent releases (deploys), including ones that failed to go live. A "
      "release can fail after its build succeeded; use tolvane_get_release_logs for why.",
      [&c](const CallContext&, serviceRefInput in) -> Result<releaseListOutput> {
        TRY_ASSIGN(serviceSummary svc, resolveService(c, in.service));
        nlohmann::json list;
        TRY(c.get(servicePath(svc.id) + "/releases", &list));
        return releaseListOutput{decodeLenient<std::vector<releaseRowOutput>>(list)};
      });

  addTool<releaseRefInput, buildLogsOutput>(
      s, "tolvane_get_release_logs",
      "Get the deploy-stage output of one release: why the new version did not go live (crash "
      "loop, failed start command, probe failure) plus the container log captured then. "
      "Complements tolvane_get_build_logs, which only covers the build.",
      [&c](const CallContext&, releaseRefInput in) -> Result<buildLogsOutput> {
        TRY_ASSIGN(serviceSummary svc, resolveService(c, in.service));
        std::string id = in.releaseId;
        if (id.empty()) {
          nlohmann::json list;
          TRY(c.get(servicePath(svc.id) + "/releases", &list));
          id = chooseRelease(decodeLenient<std::vector<releaseRow>>(list), in.onlyFailed);
          if (id.empty())
            return fail("no matching release found");
        }
        nlohmann::json resp;
        TRY(c.get(servicePath(svc.id) + "/releases/" + pathEscape(id) + "/logs", &resp));
        return decodeLenient<buildLogsOutput>(resp);
      });

  addTool<rollbackInput, emptyOutput>(
      s, "tolvane_rollback_service",
      "Roll back a service to a prior ready build. Ask the user for confirmation before calling "
      "this.",
      [&c](const CallContext&, rollbackInput in) -> Result<emptyOutput> {
        if (!in.confirm)
          return fail("confirm must be true to roll back a service");
        TRY_ASSIGN(serviceSummary svc, resolveService(c, in.service));
        const nlohmann::json body = {{"build_id", in.buildId}};
        TRY(c.post(servicePath(svc.id) + "/rollback", &body, nullptr));
        return emptyOutput{};
      });
}

}  // namespace tolvane::mcp
