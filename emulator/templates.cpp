// The marketplace of ready-made templates: a fixed catalog, each template one or more
// components with their images, ports, resource floors and the variables they expect.
#include <nlohmann/json.hpp>

#include "areas.h"

namespace emulator {

using nlohmann::json;

const std::vector<TemplateDef>& templateCatalog() {
  static const std::vector<TemplateDef> catalog = {
      {"postgres",
       "PostgreSQL",
       "The relational database, with a persistent volume and a generated password.",
       "database",
       "17",
       {{"db",
         "PostgreSQL",
         "postgres:17-alpine",
         5432,
         false,
         256,
         0.25,
         {{"POSTGRES_DB", "app"}, {"POSTGRES_USER", "app"}, {"POSTGRES_PASSWORD", ""}}}}},
      {"redis",
       "Redis",
       "In-memory key-value store for caches, queues and sessions.",
       "database",
       "7",
       {{"cache", "Redis", "redis:7-alpine", 6379, false, 128, 0.1, {{"REDIS_PASSWORD", ""}}}}},
      {"minio",
       "MinIO",
       "S3-compatible object storage with its web console.",
       "storage",
       "",
       {{"minio",
         "MinIO",
         "minio/minio:latest",
         9000,
         true,
         512,
         0.25,
         {{"MINIO_ROOT_USER", "admin"}, {"MINIO_ROOT_PASSWORD", ""}}}}},
      {"wordpress",
       "WordPress",
       "The blog and CMS with its MariaDB database.",
       "cms",
       "6",
       {{"web",
         "WordPress",
         "wordpress:6-apache",
         80,
         true,
         512,
         0.5,
         {{"WORDPRESS_DB_HOST", "db"},
          {"WORDPRESS_DB_USER", "wordpress"},
          {"WORDPRESS_DB_PASSWORD", ""},
          {"WORDPRESS_DB_NAME", "wordpress"}}},
        {"db",
         "MariaDB",
         "mariadb:11",
         3306,
         false,
         256,
         0.25,
         {{"MARIADB_DATABASE", "wordpress"},
          {"MARIADB_USER", "wordpress"},
          {"MARIADB_PASSWORD", ""},
          {"MARIADB_ROOT_PASSWORD", ""}}}}},
      {"n8n",
       "n8n",
       "Workflow automation with a visual editor.",
       "automation",
       "",
       {{"n8n",
         "n8n",
         "n8nio/n8n:latest",
         5678,
         true,
         512,
         0.5,
         {{"N8N_ENCRYPTION_KEY", ""}, {"GENERIC_TIMEZONE", "UTC"}}}}},
      {"plausible",
       "Plausible Analytics",
       "Privacy-friendly web analytics with its Postgres and ClickHouse stores.",
       "analytics",
       "2",
       {{"web",
         "Plausible",
         "ghcr.io/plausible/community-edition:v2",
         8000,
         true,
         1024,
         1,
         {{"BASE_URL", ""}, {"SECRET_KEY_BASE", ""}}},
        {"db",
         "PostgreSQL",
         "postgres:16-alpine",
         5432,
         false,
         256,
         0.25,
         {{"POSTGRES_PASSWORD", ""}}},
        {"events",
         "ClickHouse",
         "clickhouse/clickhouse-server:24-alpine",
         8123,
         false,
         2048,
         1,
         {}}}},
  };
  return catalog;
}

namespace {

// Whether the template fits the account's plan: this emulator's plan gives each service at
// most 2 vCPU and 2 GiB, and the whole template at most 3 GiB.
json planFit(const TemplateDef& t) {
  json reasons = json::array();
  int total_ram = 0;
  for (const auto& c : t.components) {
    total_ram += c.min_ram_mb;
    if (c.min_ram_mb > 2048 || c.min_vcpu > 2)
      reasons.push_back(c.label + " needs more than a service of this plan gets (2 vCPU, 2048 MB)");
  }
  if (total_ram > 3072)
    reasons.push_back("needs " + std::to_string(total_ram) +
                      " MB of memory in all; the plan allows 3072 MB");
  return {{"ok", reasons.empty()}, {"reasons", reasons}};
}

json summaryJSON(const TemplateDef& t) {
  double vcpu = 0;
  int ram = 0;
  for (const auto& c : t.components) {
    vcpu += c.min_vcpu;
    ram += c.min_ram_mb;
  }
  return {{"slug", t.slug},
          {"name", t.name},
          {"description", t.description},
          {"category", t.category},
          {"multi", t.components.size() > 1},
          {"components", t.components.size()},
          {"min_vcpu", vcpu},
          {"min_ram_mb", ram},
          {"plan_fit", planFit(t)}};
}

// GET /api/services/templates
void listTemplates(Call& c) {
  json out = json::array();
  for (const auto& t : templateCatalog())
    out.push_back(summaryJSON(t));
  replyJSON(c.res, 200, out);
}

}  // namespace

void registerTemplateRoutes(Router& r) {
  r.add("GET", "/api/services/templates", Access::Bearer, listTemplates);
}

}  // namespace emulator
