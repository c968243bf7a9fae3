#include "tolvane/api/services.h"

#include <nlohmann/json.hpp>

#include "core/record.h"

namespace tolvane {

Result<serviceState> getServiceState(const Client& c, const std::string& serviceId) {
  nlohmann::json j;
  TRY(c.get(servicePath(serviceId), &j));
  return decodeLenient<serviceState>(j);
}

nlohmann::json serviceChange::body() const {
  nlohmann::json b = nlohmann::json::object();
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"image", &image},
      {"branch", &branch},
      {"framework", &framework},
      {"build_command", &buildCommand},
      {"start_command", &startCommand},
      {"root_dir", &rootDir},
      {"dockerfile_path", &dockerfilePath},
      {"build_context", &buildContext},
      {"subdomain", &subdomain},
      {"registry_username", &registryUsername},
      {"registry_password", &registryPassword},
  };
  for (const auto& [key, value] : texts) {
    if (*value)
      b[key] = **value;
  }
  if (autoDeploy)
    b["auto_deploy"] = *autoDeploy;
  if (watchPaths)
    b["watch_paths"] = *watchPaths;
  if (internalPort)
    b["internal_port"] = *internalPort;
  if (envUpdates)
    b["env_updates"] = *envUpdates;
  if (envRemove)
    b["env_remove"] = *envRemove;
  return b;
}

bool serviceChange::empty() const {
  return body().empty();
}

Status updateService(const Client& c, const std::string& serviceId, const serviceChange& u) {
  const nlohmann::json b = u.body();
  return c.patch(servicePath(serviceId), &b, nullptr);
}

Result<serviceStats> getServiceStats(const Client& c, const std::string& serviceId) {
  nlohmann::json j;
  TRY(c.get(servicePath(serviceId) + "/stats", &j));
  return decodeLenient<serviceStats>(j);
}

}  // namespace tolvane
