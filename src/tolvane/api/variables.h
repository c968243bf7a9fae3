// The variable stores of a service and of an environment: a service's plain env map (part of
// its detail; written through updateService), its typed store, and the store an environment
// shares with its services.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "tolvane/api/client.h"

namespace tolvane {

// One variable of a service's typed store. The platform masks secret values when read back.
struct serviceVar {
  std::string key, value;
  bool buildTime = false, isSecret = false;
  template <class V>
  void fields(V& v) {
    v("key", key, "variable name");
    v("value", value, "value as the platform returns it (masked for secrets)");
    v("build_time", buildTime, "also injected during the build");
    v("is_secret", isSecret, "stored as a masked secret");
  }
};

// One variable an environment shares with every service in it.
struct sharedVar {
  std::string key, value;
  bool buildTime = false;
  template <class V>
  void fields(V& v) {
    v("key", key);
    v("value", value);
    v("build_time", buildTime);
  }
};

// A service's plain env map, as its detail (GET /api/services/{id}) holds it.
Result<std::map<std::string, std::string>> getServiceEnv(const Client& c,
                                                         const std::string& serviceId);

// The API path of a service's typed store.
std::string serviceVariablesPath(const std::string& serviceId);
Result<std::vector<serviceVar>> listServiceVariables(const Client& c, const std::string& serviceId);
// PUT the variable whole: both flags always travel, so an unset one clears the store's.
Status setServiceVariable(const Client& c, const std::string& serviceId, const serviceVar& v);
Status unsetServiceVariable(const Client& c, const std::string& serviceId, const std::string& key);

// The API path of an environment's shared store.
std::string environmentVariablesPath(const std::string& environmentId);
Result<std::vector<sharedVar>> listEnvironmentVariables(const Client& c,
                                                        const std::string& environmentId);
Status setEnvironmentVariable(const Client& c, const std::string& environmentId,
                              const sharedVar& v);
Status unsetEnvironmentVariable(const Client& c, const std::string& environmentId,
                                const std::string& key);

}  // namespace tolvane
