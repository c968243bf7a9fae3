// Records of platform objects that the service, project and environment commands read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.h"

namespace tolvane {

struct serviceSummary {
  std::string id, name, slug, image, status;
  bool isPrivate = false;
  std::string url;
  template <class V>
  void fields(V& v) {
    v("id", id, "service id");
    v("name", name, "service name");
    v("slug", slug, "service slug");
    v("image", image, "container image");
    v("status", status, "status word as the platform reports it");
    v("private", isPrivate, "the service has no public address");
    v("url", url, "public URL, empty when the service has none");
  }
};

struct resourceCounts {
  int64_t apps = 0, services = 0, droplets = 0;
  template <class V>
  void fields(V& v) {
    v("apps", apps, "apps in the project");
    v("services", services, "services in the project");
    v("droplets", droplets, "servers in the project");
  }
};

struct projectSummary {
  std::string id, name, slug, description, role;
  resourceCounts counts;
  template <class V>
  void fields(V& v) {
    v("id", id, "project id");
    v("name", name, "project name");
    v("slug", slug, "project slug");
    v("description", description, "project description");
    v("role", role, "your role in the project");
    v("resource_counts", counts, "resources in the project");
  }
};

struct unifiedSvc {
  std::string kind, sourceType, slug, status, url, projectId, privateName;
  template <class V>
  void fields(V& v) {
    v("kind", kind);
    v("source_type", sourceType);
    v("slug", slug);
    v("status", status);
    v("url", url);
    v("project_id", projectId);
    v("private_name", privateName);
  }
};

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

}  // namespace tolvane
