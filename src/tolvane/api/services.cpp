#include "tolvane/api/services.h"

#include <nlohmann/json.hpp>

#include "core/record.h"

namespace tolvane {

Result<serviceState> getServiceState(const Client& c, const std::string& serviceId) {
  nlohmann::json j;
  TRY(c.get(servicePath(serviceId), &j));
  return decodeLenient<serviceState>(j);
}

Result<serviceStats> getServiceStats(const Client& c, const std::string& serviceId) {
  nlohmann::json j;
  TRY(c.get(servicePath(serviceId) + "/stats", &j));
  return decodeLenient<serviceStats>(j);
}

}  // namespace tolvane
