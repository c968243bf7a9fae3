// A project's environments (production, staging, previews) and the requests on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "tolvane/api/client.h"

namespace tolvane {

struct envRow {
  std::string id, projectId, name, type, sourceBranch;
  bool autoDeploy = false;
  std::string status;
  template <class V>
  void fields(V& v) {
    v("id", id, "environment id");
    v("project_id", projectId, "project that holds the environment");
    v("name", name, "environment name");
    v("type", type, "production, staging or preview");
    v("source_branch", sourceBranch, "git branch it deploys from, or empty");
    v("auto_deploy", autoDeploy, "redeploy automatically on push");
    v("status", status, "status word");
  }
};

// A new environment: what is not given is left to the platform, which names it after its
// type and makes it a staging one.
struct environmentCreation {
  std::optional<std::string> name, type, sourceBranch;
  bool autoDeploy = false;
};

// An environment's settings as a change sends them: all three, always.
struct environmentChange {
  std::string name, sourceBranch;
  bool autoDeploy = false;
};

// The API path of a project's environments.
std::string environmentsPath(const std::string& projectId);
// The API path of the environment with this id.
std::string environmentPath(const std::string& environmentId);

Result<std::vector<envRow>> listEnvironments(const Client& c, const std::string& projectId);
Result<envRow> createEnvironment(const Client& c, const std::string& projectId,
                                 const environmentCreation& e);
Status updateEnvironment(const Client& c, const std::string& environmentId,
                         const environmentChange& e);
Status deleteEnvironment(const Client& c, const std::string& environmentId);

}  // namespace tolvane
