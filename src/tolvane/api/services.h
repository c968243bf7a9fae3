// The platform's services as the client reads them: one record per answer, one function per
// request, which alone builds its path.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "tolvane/api/client.h"

namespace tolvane {

// Where a service stands (GET /api/services/{id}): its status word, its public URL once it
// has one, and the platform's error when it failed.
struct serviceState {
  std::string status, url, error;
  template <class V>
  void fields(V& v) {
    v("status", status);
    v("url", url);
    v("error", error);
  }
};

// A service's address for raw TCP, when it is exposed that way.
struct tcpEndpoint {
  std::string host;
  int64_t port = 0;
  template <class V>
  void fields(V& v) {
    v("host", host);
    v("port", port);
  }
};

// Live usage of a service (GET /api/services/{id}/stats).
struct serviceStats {
  bool running = false;
  std::string cpuPerc, memUsage;
  template <class V>
  void fields(V& v) {
    v("running", running);
    v("cpu_perc", cpuPerc);
    v("mem_usage", memUsage);
  }
};

// The API path of the service with this id.
inline std::string servicePath(const std::string& serviceId) {
  return "/api/services/" + serviceId;
}

// A change of a service's settings and of its plain env map (PATCH /api/services/{id}):
// only what is set is sent. The platform takes a registry password only with its user name.
struct serviceChange {
  std::optional<std::string> image, branch, framework, buildCommand, startCommand, rootDir,
      dockerfilePath, buildContext, subdomain;
  std::optional<bool> autoDeploy;
  std::optional<std::vector<std::string>> watchPaths;
  std::optional<int64_t> internalPort;
  std::optional<std::map<std::string, std::string>> envUpdates;
  std::optional<std::vector<std::string>> envRemove;
  std::optional<std::string> registryUsername, registryPassword;

  nlohmann::json body() const;
  bool empty() const;
};

Result<serviceState> getServiceState(const Client& c, const std::string& serviceId);
Result<serviceStats> getServiceStats(const Client& c, const std::string& serviceId);
Status updateService(const Client& c, const std::string& serviceId, const serviceChange& u);

}  // namespace tolvane
