// Tools for the template marketplace: what it offers, one template's components, and a
// deploy of one in a single call. Credentials the platform generates for a template never
// pass through the agent: a deploy reports the names of its secrets only.
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/term.h"
#include "tolvane/api/projects.h"
#include "tolvane/mcp/tools.h"
#include "tolvane/resources/resolve.h"

namespace tolvane::mcp {

namespace {

const char kTemplateDeployNote[] =
    "Services are provisioning. Poll tolvane_get_service until status is running.";
const char kTemplateSlugDescription[] = "template slug from tolvane_list_templates";

// --- inputs --------------------------------------------------------------------------------

struct templateRefInput {
  std::string slug;
  template <class V>
  void fields(V& v) {
    v("slug", slug, kTemplateSlugDescription);
  }
};

struct deployTemplateInput {
  std::string slug, name, project;
  template <class V>
  void fields(V& v) {
    v("slug", slug, kTemplateSlugDescription);
    v("name", name, "base name for the created service(s); defaults to the template slug",
      kOmitEmpty);
    v("project", project,
      "project slug or id to deploy into (default: the account's default project)", kOmitEmpty);
  }
};

// --- outputs -------------------------------------------------------------------------------

struct templateListOutput {
  std::vector<templateSummary> templates;
  template <class V>
  void fields(V& v) {
    v("templates", templates);
  }
};

struct templateComponentOutput {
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

struct templateDetailOutput {
  std::string slug, name, description, category;
  bool multi = false;
  std::string defaultVersion;
  std::vector<templateComponentOutput> components;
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

// The deploy answer without its secrets: their values are never decoded into a record, so no
// output can carry them.
struct deployTemplateAnswer {
  std::string stackId, templateSlug;
  std::vector<deployedTemplateService> services;
  template <class V>
  void fields(V& v) {
    v("stack_id", stackId);
    v("template", templateSlug);
    v("services", services);
  }
};

struct deployTemplateOutput {
  std::string stackId, templateSlug;
  std::vector<deployedTemplateService> services;
  std::vector<std::string> generatedSecretKeys;
  std::string note;
  template <class V>
  void fields(V& v) {
    v("stack_id", stackId);
    v("template", templateSlug);
    v("services", services);
    v("generated_secret_keys", generatedSecretKeys);
    v("note", note);
  }
};

}  // namespace

void registerTemplateTools(Server& s, const Client& c) {
  addTool<emptyInput, templateListOutput>(
      s, "tolvane_list_templates",
      "List the Tolvane marketplace templates that can be deployed in one call (databases, "
      "brokers, and ready-made apps). Use this before tolvane_deploy_template so the slug is "
      "real. For a managed database attached to an existing service, prefer "
      "tolvane_add_database.",
      [&c](const CallContext&, emptyInput) -> Result<templateListOutput> {
        nlohmann::json list;
        TRY(c.get("/api/services/templates", &list));
        return templateListOutput{decodeLenient<std::vector<templateSummary>>(list)};
      });

  addTool<templateRefInput, templateDetailOutput>(
      s, "tolvane_get_template",
      "Get one marketplace template's components: images, ports, and the environment variables "
      "it expects.",
      [&c](const CallContext&, templateRefInput in) -> Result<templateDetailOutput> {
        const std::string slug = trimSpace(in.slug);
        if (slug.empty())
          return fail("slug is required");
        nlohmann::json detail;
        TRY(c.get("/api/services/templates/" + pathEscape(slug), &detail));
        return decodeLenient<templateDetailOutput>(detail);
      });

  addTool<deployTemplateInput, deployTemplateOutput>(
      s, "tolvane_deploy_template",
      "Deploy a marketplace template as one or more services. Images, resource floors and "
      "config files come from the platform catalog, and any credentials the template needs are "
      "generated server-side and injected into the deployed services. Returns the created "
      "services and their URLs.",
      [&c](const CallContext&, deployTemplateInput in) -> Result<deployTemplateOutput> {
        const std::string slug = trimSpace(in.slug);
        if (slug.empty())
          return fail("slug is required");
        // An empty name lets the platform name the services after the template.
        nlohmann::json body = {{"name", trimSpace(in.name)}};
        if (const std::string ref = trimSpace(in.project); !ref.empty()) {
          TRY_ASSIGN(projectSummary p, resolveProject(c, ref));
          body["project_id"] = p.id;
        }
        nlohmann::json resp;
        TRY(c.post("/api/services/templates/" + pathEscape(slug) + "/deploy", &body, &resp));
        auto answer = decodeLenient<deployTemplateAnswer>(resp);
        deployTemplateOutput out;
        out.stackId = std::move(answer.stackId);
        out.templateSlug = std::move(answer.templateSlug);
        out.services = std::move(answer.services);
        // The platform has injected the secrets already; only their names go on.
        if (auto it = resp.find("secrets"); it != resp.end() && it->is_object()) {
          for (auto e = it->begin(); e != it->end(); ++e)
            out.generatedSecretKeys.push_back(e.key());
        }
        resp = nullptr;
        out.note = kTemplateDeployNote;
        return out;
      });
}

}  // namespace tolvane::mcp
