// The template marketplace: what it offers this account, one template's components, and a
// deploy of one. Credentials the platform generates for a template never leave here: a
// deploy reports the names of its secrets only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "tolvane/api/client.h"

namespace tolvane {

// Whether a template fits the account's plan, and why not.
struct templatePlanFit {
  bool ok = false;
  std::vector<std::string> reasons;
  template <class V>
  void fields(V& v) {
    v("ok", ok);
    v("reasons", reasons);
  }
};

// One entry of the template marketplace (GET /api/services/templates).
struct templateSummary {
  std::string slug, name, description, category;
  bool multi = false;  // more than one component
  int64_t components = 0;
  double minVCPU = 0;
  int64_t minRAMMB = 0;
  std::optional<templatePlanFit> planFit;  // whether it fits the account's plan, and why not
  template <class V>
  void fields(V& v) {
    v("slug", slug);
    v("name", name);
    v("description", description);
    v("category", category);
    v("multi", multi);
    v("components", components);
    v("min_vcpu", minVCPU);
    v("min_ram_mb", minRAMMB);
    v("plan_fit", planFit, nullptr, kOmitEmpty);
  }
};

struct templateComponent {
  std::string key, label, image;
  int64_t internalPort = 0;
  bool isPublic = false;
  int64_t minRAMMB = 0;
  double minVCPU = 0;
  std::map<std::string, std::string> env;  // the variables the component expects
  template <class V>
  void fields(V& v) {
    v("key", key);
    v("label", label);
    v("image", image);
    v("internal_port", internalPort);
    v("public", isPublic);
    v("min_ram_mb", minRAMMB);
    v("min_vcpu", minVCPU);
    v("env", env);
  }
};

struct templateDetail {
  std::string slug, name, description, category;
  bool multi = false;
  std::string defaultVersion;
  std::vector<templateComponent> components;
  template <class V>
  void fields(V& v) {
    v("slug", slug);
    v("name", name);
    v("description", description);
    v("category", category);
    v("multi", multi);
    v("default_version", defaultVersion, nullptr, kOmitEmpty);
    v("components", components);
  }
};

struct deployedTemplateService {
  std::string id, name, slug, label;
  bool isPublic = false;
  std::string url;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("slug", slug);
    v("label", label);
    v("public", isPublic);
    v("url", url);
  }
};

// What a deploy created. The secrets' values are never decoded into a record: only their
// names are kept.
struct templateDeployment {
  std::string stackId, templateSlug;
  std::vector<deployedTemplateService> services;
  std::vector<std::string> secretKeys;
};

Result<std::vector<templateSummary>> listTemplates(const Client& c);
// The slug is escaped, so that it stays one path segment.
Result<templateDetail> getTemplate(const Client& c, const std::string& slug);
// An empty name lets the platform name the services after the template; without a project
// the account's default one is used.
Result<templateDeployment> deployTemplate(const Client& c, const std::string& slug,
                                          const std::string& name,
                                          const std::optional<std::string>& projectId);

}  // namespace tolvane
