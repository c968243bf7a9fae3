// Suspension of services (the platform's billing hold) and the neighbours a service sees on
// its project's private network.
#include <nlohmann/json.hpp>

#include "areas.h"

namespace emulator {

using nlohmann::json;

namespace {

bool operationRunning(const State& st, const std::string& service_id) {
  for (const auto& op : st.operations) {
    if (op.service_id == service_id && !op.applied)
      return true;
  }
  return false;
}

// POST /api/services/{id}/suspend: stops the service at once and holds it; a suspended
// service stays so until resumed.
void suspendService(Call& c) {
  std::lock_guard lock(c.state.mu);
  Service* s = callerService(c);
  if (s == nullptr)
    return;
  if (operationRunning(c.state, s->id)) {
    replyError(c.res, 409, "another operation is in progress on this service");
    return;
  }
  if (s->status != "suspended") {
    s->status = "suspended";
    s->appendLog(c.state.wallMs(), "info", "Service suspended");
  }
  replyJSON(c.res, 200, {{"id", s->id}, {"status", s->status}});
}

// POST /api/services/{id}/resume: only a suspended service can be resumed; it runs again.
void resumeService(Call& c) {
  std::lock_guard lock(c.state.mu);
  Service* s = callerService(c);
  if (s == nullptr)
    return;
  if (s->status != "suspended") {
    replyError(c.res, 409, "service is not suspended");
    return;
  }
  s->status = "running";
  const int64_t now = c.state.wallMs();
  s->appendLog(now, "info", "Service resumed");
  s->appendLog(now, "info", "Container started");
  replyJSON(c.res, 200, {{"id", s->id}, {"status", s->status}});
}

}  // namespace

void addServicePeers(const State& st, const Service& s, json& out) {
  json peers = json::array();
  for (const auto& other : st.services) {
    if (other.id != s.id && other.project_id == s.project_id)
      peers.push_back(other.name);
  }
  out["peers"] = std::move(peers);
}

void registerServiceExtraRoutes(Router& r) {
  r.add("POST", "/api/services/{id}/suspend", Access::Bearer, suspendService);
  r.add("POST", "/api/services/{id}/resume", Access::Bearer, resumeService);
}

}  // namespace emulator
