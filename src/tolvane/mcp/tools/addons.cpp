// Tools for what the command line does not offer: the template marketplace, managed add-ons
// (databases, caches, brokers, object storage), a one-call diagnosis of a failing service and
// request metrics. Credentials the platform generates never pass through the agent: a
// template deploy reports the names of its secrets only, and an add-on's console is reached
// through a single-use link.
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/gofmt.h"
#include "core/term.h"
#include "tolvane/api/projects.h"
#include "tolvane/api/services.h"
#include "tolvane/deploy/diagnosis.h"
#include "tolvane/mcp/tools.h"
#include "tolvane/resources/resolve.h"

namespace tolvane::mcp {

namespace {

const char kTemplateDeployNote[] =
    "Services are provisioning. Poll tolvane_get_service until status is running.";
const char kConsoleReadyNote[] =
    "Single-use link, valid for one minute: give it to the user to open in a browser.";
const char kConsoleStartingNote[] = "The console is still starting; call again in a few seconds.";
const char kRestartNeededNote[] =
    "The add-on is provisioning, but the service was not redeployed automatically — call "
    "tolvane_service_lifecycle with action \"restart\" once the add-on is running.";
const char kRedeployTriggeredNote[] =
    "The add-on is provisioning; its connection env reaches the service on the redeploy "
    "already triggered.";
const char kKindRequired[] =
    "kind is required (postgres, redis, minio, rabbitmq, mariadb, mongodb)";
const char kKindDescription[] = "add-on type: postgres, redis, minio, rabbitmq, mariadb, mongodb";
const char kTemplateSlugDescription[] = "template slug from tolvane_list_templates";

// What a cancelled call fails with while it waits.
const char kCancelled[] = "context canceled";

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

struct addonConsoleInput {
  std::string addon;
  template <class V>
  void fields(V& v) {
    v("addon", addon, "add-on id from tolvane_list_addons");
  }
};

struct createAddonInput {
  std::string project, kind, name, version;
  template <class V>
  void fields(V& v) {
    v("project", project, "project slug or id");
    v("kind", kind, kKindDescription);
    v("name", name, "name for the add-on (default: the kind)", kOmitEmpty);
    v("version", version, "engine version (default: the kind's current default)", kOmitEmpty);
  }
};

struct addDatabaseInput {
  std::string service, kind;
  template <class V>
  void fields(V& v) {
    v("service", service, "service slug or id that needs the database");
    v("kind", kind, kKindDescription);
  }
};

struct bindAddonInput {
  std::string addon, service, envPrefix;
  template <class V>
  void fields(V& v) {
    v("addon", addon, "add-on id from tolvane_list_addons");
    v("service", service, "service slug or id to inject the connection env into");
    v("env_prefix", envPrefix, "optional prefix for the injected env var names", kOmitEmpty);
  }
};

struct unbindAddonInput {
  std::string addon, service;
  bool confirm = false;
  template <class V>
  void fields(V& v) {
    v("addon", addon, "add-on id");
    v("service", service, "service slug or id to detach");
    v("confirm", confirm, "must be true: the service loses the add-on's connection env");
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

struct addonSummary {
  std::string id, kind, name, slug, status, internalHost;
  int64_t internalPort = 0;
  std::string version;
  int64_t storageGB = 0, bindings = 0;
  std::vector<std::string> envKeys;  // the connection variables it injects into bound services
  std::optional<int64_t> usedBytes, capacityBytes;
  std::optional<int64_t> monthCostCents;  // null when the platform gives none
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("kind", kind);
    v("name", name);
    v("slug", slug);
    v("status", status);
    v("internal_host", internalHost);
    v("internal_port", internalPort);
    v("version", version);
    v("storage_gb", storageGB);
    v("bindings", bindings);
    v("env_keys", envKeys);
    v("used_bytes", usedBytes, nullptr, kOmitEmpty);
    v("capacity_bytes", capacityBytes, nullptr, kOmitEmpty);
    v("month_cost_cents", monthCostCents);
  }
};

struct addonListOutput {
  std::vector<addonSummary> addons;
  template <class V>
  void fields(V& v) {
    v("addons", addons);
  }
};

struct addonConsoleOutput {
  std::string status, name, url, error, note;
  template <class V>
  void fields(V& v) {
    v("status", status);
    v("name", name, nullptr, kOmitEmpty);
    v("url", url, nullptr, kOmitEmpty);
    v("error", error, nullptr, kOmitEmpty);
    v("note", note, nullptr, kOmitEmpty);
  }
};

struct addonCreateOutput {
  std::string id, kind, name, slug, status;
  int64_t internalPort = 0;
  std::string version;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("kind", kind);
    v("name", name);
    v("slug", slug);
    v("status", status);
    v("internal_port", internalPort);
    v("version", version);
  }
};

struct quickAddonAnswer {
  std::string id, kind, status;
  bool applied = false, redeployRequired = false;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("kind", kind);
    v("status", status);
    v("applied", applied);
    v("redeploy_required", redeployRequired);
  }
};

struct addDatabaseOutput {
  std::string addonId, kind, status;
  bool applied = false, redeployRequired = false;
  std::string note;
  template <class V>
  void fields(V& v) {
    v("addon_id", addonId);
    v("kind", kind);
    v("status", status);
    v("applied", applied);
    v("redeploy_required", redeployRequired);
    v("note", note);
  }
};

struct addonBindOutput {
  bool bound = false, applied = false, redeployRequired = false;
  template <class V>
  void fields(V& v) {
    v("bound", bound);
    v("applied", applied);
    v("redeploy_required", redeployRequired);
  }
};

struct metricsInput {
  std::string service;
  template <class V>
  void fields(V& v) {
    v("service", service, "service slug or id");
  }
};

struct metricsWindow {
  int64_t requests = 0, errors5xx = 0;
  double avgMs = 0;  // average latency in milliseconds
  int64_t bytesOut = 0;
  template <class V>
  void fields(V& v) {
    v("requests", requests);
    v("errors_5xx", errors5xx);
    v("avg_ms", avgMs);
    v("bytes_out", bytesOut);
  }
};

struct metricsWindows {
  metricsWindow h24, d7, d30;
  template <class V>
  void fields(V& v) {
    v("h24", h24);
    v("d7", d7);
    v("d30", d30);
  }
};

struct metricsOutput {
  metricsWindows windows;
  int64_t volumeGB = 0;
  template <class V>
  void fields(V& v) {
    v("windows", windows);
    v("volume_gb", volumeGB);
  }
};

}  // namespace

void registerPlatformTools(Server& s, const Client& c, PlatformToolOptions opts) {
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

  addTool<projectRefInput, addonListOutput>(
      s, "tolvane_list_addons",
      "List a project's managed add-ons (databases, caches, object storage) with the connection "
      "env var names each injects into services bound to it.",
      [&c](const CallContext&, projectRefInput in) -> Result<addonListOutput> {
        TRY_ASSIGN(projectSummary p, resolveProject(c, in.project));
        nlohmann::json list;
        TRY(c.get(projectPath(p.id) + "/addons", &list));
        return addonListOutput{decodeLenient<std::vector<addonSummary>>(list)};
      });

  addTool<addonConsoleInput, addonConsoleOutput>(
      s, "tolvane_addon_console",
      "Open the add-on's own web console (MinIO Console for object storage) and return a link "
      "the user can click. The link is single-use, expires in a minute, and logs in without "
      "exposing the add-on's credentials. Give it to the user; it is not an API you can browse.",
      [&c, opts](const CallContext& ctx, addonConsoleInput in) -> Result<addonConsoleOutput> {
        const std::string path = "/api/addons/" + pathEscape(trimSpace(in.addon)) + "/console";
        addonConsoleOutput out;
        // The platform may have to start the console first: ask until it is no longer
        // starting, a bounded number of times, and no longer than the host waits for an
        // answer (then the answer says it is still starting).
        const auto answerBy = ctx.answerBy();
        const double total =
            std::chrono::duration<double>(answerBy ? ctx.waitCap
                                                   : opts.consoleInterval * opts.consoleAttempts)
                .count();
        for (int attempt = 1; attempt <= opts.consoleAttempts; ++attempt) {
          nlohmann::json resp;
          TRY(c.post(path, nullptr, &resp));
          out = decodeLenient<addonConsoleOutput>(resp);
          if (out.status != "provisioning")
            break;
          ctx.report("starting the console", total);
          if (attempt == opts.consoleAttempts ||
              (answerBy && std::chrono::steady_clock::now() + opts.consoleInterval > *answerBy))
            break;
          if (ctx.cancel.waitFor(opts.consoleInterval))
            return fail(kCancelled);
        }
        if (out.status == "ready")
          out.note = kConsoleReadyNote;
        else if (out.status == "provisioning")
          out.note = kConsoleStartingNote;
        return out;
      });

  addTool<createAddonInput, addonCreateOutput>(
      s, "tolvane_create_addon",
      "Provision a managed add-on into a project. Credentials are generated server-side. Bind it "
      "to a service with "
      "tolvane_bind_addon to inject its connection env, or use tolvane_add_database to create "
      "and bind in one call.",
      [&c](const CallContext&, createAddonInput in) -> Result<addonCreateOutput> {
        // The platform decides which kinds it offers; only a blank one is refused here.
        const std::string kind = asciiLower(trimSpace(in.kind));
        if (kind.empty())
          return fail(kKindRequired);
        TRY_ASSIGN(projectSummary p, resolveProject(c, in.project));
        nlohmann::json body = {{"kind", kind}};
        if (std::string name = trimSpace(in.name); !name.empty())
          body["name"] = name;
        if (std::string version = trimSpace(in.version); !version.empty())
          body["version"] = version;
        nlohmann::json created;
        TRY(c.post(projectPath(p.id) + "/addons", &body, &created));
        return decodeLenient<addonCreateOutput>(created);
      });

  addTool<addDatabaseInput, addDatabaseOutput>(
      s, "tolvane_add_database",
      "One-call 'give this service a database': provisions a managed add-on in the service's "
      "project and binds it, so the "
      "connection env (DATABASE_URL, REDIS_URL, …) is injected into the service automatically. "
      "This is the tool to use when a deployed app needs a datastore.",
      [&c](const CallContext&, addDatabaseInput in) -> Result<addDatabaseOutput> {
        const std::string kind = asciiLower(trimSpace(in.kind));
        if (kind.empty())
          return fail(kKindRequired);
        TRY_ASSIGN(serviceSummary svc, resolveService(c, in.service));
        const nlohmann::json body = {{"kind", kind}};
        nlohmann::json resp;
        TRY(c.post(servicePath(svc.id) + "/quick-addon", &body, &resp));
        const auto a = decodeLenient<quickAddonAnswer>(resp);
        return addDatabaseOutput{a.id,
                                 a.kind,
                                 a.status,
                                 a.applied,
                                 a.redeployRequired,
                                 a.redeployRequired ? kRestartNeededNote : kRedeployTriggeredNote};
      });

  addTool<bindAddonInput, addonBindOutput>(
      s, "tolvane_bind_addon",
      "Attach an existing add-on to a service so its connection env is injected. A running "
      "Docker service is re-provisioned immediately to pick the variables up.",
      [&c](const CallContext&, bindAddonInput in) -> Result<addonBindOutput> {
        const std::string addon = trimSpace(in.addon);
        if (addon.empty())
          return fail("addon is required");
        TRY_ASSIGN(serviceSummary svc, resolveService(c, in.service));
        const nlohmann::json body = {{"resource_type", "service"},
                                     {"resource_id", svc.id},
                                     {"env_prefix", trimSpace(in.envPrefix)}};
        nlohmann::json resp;
        TRY(c.post("/api/addons/" + pathEscape(addon) + "/bindings", &body, &resp));
        return decodeLenient<addonBindOutput>(resp);
      });

  addTool<unbindAddonInput, emptyOutput>(
      s, "tolvane_unbind_addon",
      "Detach an add-on from a service, removing its injected connection env. The service will "
      "lose access to the datastore. Ask the user for confirmation before calling this.",
      [&c](const CallContext&, unbindAddonInput in) -> Result<emptyOutput> {
        if (!in.confirm)
          return fail("confirm must be true to unbind an add-on");
        const std::string addon = trimSpace(in.addon);
        if (addon.empty())
          return fail("addon is required");
        TRY_ASSIGN(serviceSummary svc, resolveService(c, in.service));
        TRY(c.del("/api/addons/" + pathEscape(addon) + "/bindings/" + svc.id));
        return emptyOutput{};
      });

  addTool<serviceRefInput, diagnosisOutput>(
      s, "tolvane_diagnose_service",
      "Diagnose a broken or failing service in one call: current status, recent container "
      "logs, the latest build's status and logs, and the platform's own explanation of a build "
      "failure when it has one. Prefer this over calling get_logs/list_builds/get_build_logs "
      "separately.",
      [&c](const CallContext&, serviceRefInput in) -> Result<diagnosisOutput> {
        TRY_ASSIGN(serviceSummary svc, resolveService(c, in.service));
        // What the diagnosis cannot fetch it names in its record; it does not fail.
        return diagnoseService(c, svc.id, svc.slug);
      });

  addTool<metricsInput, metricsOutput>(
      s, "tolvane_get_metrics",
      "Get a service's request traffic over the last 24h/7d/30d (request count, 5xx count, "
      "average latency, bytes out) plus its allocated volume size. HTTP services only — a "
      "raw-TCP service (database, broker) is reached without an HTTP proxy in path and records "
      "no request metrics.",
      [&c](const CallContext&, metricsInput in) -> Result<metricsOutput> {
        TRY_ASSIGN(serviceSummary svc, resolveService(c, in.service));
        nlohmann::json resp;
        TRY(c.get(servicePath(svc.id) + "/metrics", &resp));
        return decodeLenient<metricsOutput>(resp);
      });
}

}  // namespace tolvane::mcp
