// The table of tools and the registration order. The agent host sees the tools sorted by
// name; this order only keeps the table readable and each group in one place.
#include "tolvane/mcp/mcp_tools.h"

#include <cstdio>
#include <cstdlib>

namespace tolvane::mcp {

namespace {

constexpr ToolClass R = ToolClass::ReadOnly, C = ToolClass::Change, D = ToolClass::Destructive;
constexpr bool kIdempotent = true, kOnce = false;  // may a host repeat the call freely
constexpr bool kPlatform = true, kLocal = false;   // does it reach beyond this machine

// One row per tool, in registration order. Exec and the lifecycle interrupt what runs, so
// they are destructive although nothing is deleted; a restart repeated restarts again.
const ToolRow kTools[] = {
    {"tolvane_whoami", "Show account", R, kIdempotent, kPlatform},
    {"tolvane_list_projects", "List projects", R, kIdempotent, kPlatform},
    {"tolvane_get_project", "Show project", R, kIdempotent, kPlatform},
    {"tolvane_create_project", "Create project", C, kOnce, kPlatform},
    {"tolvane_delete_project", "Delete project", D, kIdempotent, kPlatform},
    {"tolvane_list_environments", "List environments", R, kIdempotent, kPlatform},
    {"tolvane_create_environment", "Create environment", C, kOnce, kPlatform},
    {"tolvane_list_services", "List services", R, kIdempotent, kPlatform},
    {"tolvane_get_service", "Show service", R, kIdempotent, kPlatform},
    {"tolvane_create_service", "Create service", C, kOnce, kPlatform},
    {"tolvane_deploy_service_source", "Deploy source", C, kOnce, kPlatform},
    {"tolvane_preflight", "Check before deploy", R, kIdempotent, kLocal},
    {"tolvane_update_service", "Update service", D, kIdempotent, kPlatform},
    {"tolvane_service_lifecycle", "Start, stop or restart", D, kOnce, kPlatform},
    {"tolvane_suspend_service", "Suspend service", D, kIdempotent, kPlatform},
    {"tolvane_resume_service", "Resume service", C, kIdempotent, kPlatform},
    {"tolvane_delete_service", "Delete service", D, kIdempotent, kPlatform},
    {"tolvane_list_env_vars", "List environment", R, kIdempotent, kPlatform},
    {"tolvane_set_env_vars", "Set environment", C, kIdempotent, kPlatform},
    {"tolvane_remove_env_vars", "Remove environment", D, kIdempotent, kPlatform},
    {"tolvane_list_variables", "List variables", R, kIdempotent, kPlatform},
    {"tolvane_set_variable", "Set variable", C, kIdempotent, kPlatform},
    {"tolvane_remove_variable", "Remove variable", D, kIdempotent, kPlatform},
    {"tolvane_list_domains", "List domains", R, kIdempotent, kPlatform},
    {"tolvane_add_domain", "Add domain", C, kOnce, kPlatform},
    {"tolvane_verify_domain", "Verify domain", C, kIdempotent, kPlatform},
    {"tolvane_remove_domain", "Remove domain", D, kIdempotent, kPlatform},
    {"tolvane_get_logs", "Read logs", R, kIdempotent, kPlatform},
    {"tolvane_exec", "Run command", D, kOnce, kPlatform},
    {"tolvane_list_builds", "List builds", R, kIdempotent, kPlatform},
    {"tolvane_get_build_logs", "Read build logs", R, kIdempotent, kPlatform},
    {"tolvane_list_releases", "List releases", R, kIdempotent, kPlatform},
    {"tolvane_get_release_logs", "Read release logs", R, kIdempotent, kPlatform},
    {"tolvane_rollback_service", "Roll back", D, kOnce, kPlatform},
    {"tolvane_list_templates", "List templates", R, kIdempotent, kPlatform},
    {"tolvane_get_template", "Show template", R, kIdempotent, kPlatform},
    {"tolvane_deploy_template", "Deploy template", C, kOnce, kPlatform},
    {"tolvane_list_addons", "List add-ons", R, kIdempotent, kPlatform},
    {"tolvane_addon_console", "Open add-on console", C, kOnce, kPlatform},
    {"tolvane_create_addon", "Create add-on", C, kOnce, kPlatform},
    {"tolvane_add_database", "Add database", C, kOnce, kPlatform},
    {"tolvane_bind_addon", "Bind add-on", C, kIdempotent, kPlatform},
    {"tolvane_unbind_addon", "Unbind add-on", D, kIdempotent, kPlatform},
    {"tolvane_diagnose_service", "Diagnose service", R, kIdempotent, kPlatform},
    {"tolvane_get_metrics", "Show metrics", R, kIdempotent, kPlatform},
    {"tolvane_get_pricing", "Show pricing", R, kIdempotent, kPlatform},
    {"tolvane_get_spending", "Show spending", R, kIdempotent, kPlatform},
    {"tolvane_list_tickets", "List tickets", R, kIdempotent, kPlatform},
    {"tolvane_get_ticket", "Show ticket", R, kIdempotent, kPlatform},
    {"tolvane_create_ticket", "Open ticket", C, kOnce, kPlatform},
    {"tolvane_reply_ticket", "Reply to ticket", C, kOnce, kPlatform},
    {"tolvane_close_ticket", "Close ticket", C, kIdempotent, kPlatform},
};

}  // namespace

std::span<const ToolRow> toolTable() {
  return kTools;
}

ToolAnnotations annotationsOf(const std::string& name) {
  for (const ToolRow& row : kTools) {
    if (name == row.name)
      return {row.title, row.cls, row.idempotent, row.openWorld};
  }
  std::fprintf(stderr, "tolvane: tool %s has no row in the table of tools\n", name.c_str());
  std::abort();
}

void registerTools(Server& s, const Client& c) {
  registerAccountTools(s, c);  // 1-7
  registerServiceTools(s, c);  // 8-17, with the deploy tool at 11

  registerVariableTools(s, c);  // 18-27
  registerLogTools(s, c);       // 28-34
  registerPlatformTools(s, c);  // 35-45
  registerBillingTools(s, c);   // 46-47
  registerSupportTools(s, c);   // 48-52
}

}  // namespace tolvane::mcp
