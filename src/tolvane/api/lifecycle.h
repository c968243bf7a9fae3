// A service's life on the platform: the actions that start, stop, restart, suspend and resume
// it, a redeploy from uploaded source, its deletion, and the operations that carry them out.
#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "tolvane/api/client.h"

namespace tolvane {

// An operation the platform runs for a lifecycle request, as an action's answer names it and
// as GET .../operations/{id} reports it.
struct operationResponse {
  std::string operationId, id, type, phase, lastError;
  bool terminal = false, succeeded = false;
  template <class V>
  void fields(V& v) {
    v("operation_id", operationId);
    v("id", id);
    v("type", type);
    v("phase", phase);
    v("last_error", lastError);
    v("terminal", terminal);
    v("succeeded", succeeded);
  }
};

// Whether a request's answer is read. A caller that only needs the request to succeed takes
// any 2xx answer, even one that is not JSON, and gets an empty record back.
enum class Answer { kRead, kIgnored };

// POST /api/services/{id}/{action}, the action one of start, stop, restart, suspend, resume;
// no body. The answer names the operation that carries it out.
Result<operationResponse> serviceAction(const Client& c, const std::string& serviceId,
                                        const std::string& action, Answer answer = Answer::kRead);
// DELETE /api/services/{id}.
Result<operationResponse> deleteService(const Client& c, const std::string& serviceId,
                                        Answer answer = Answer::kRead);
// GET /api/services/{id}/operations/{operationId}.
Result<operationResponse> getOperation(const Client& c, const std::string& serviceId,
                                       const std::string& operationId);

// POST /api/services/{id}/deploy/upload with only the file part: the answer, JSON-decoded.
Status uploadRedeploy(const Client& c, const std::string& serviceId, ByteSource source,
                      nlohmann::json* answer);
// POST /api/services/source with the fields and the file part: the answer, JSON-decoded.
Status uploadCreate(const Client& c, const std::map<std::string, std::string>& fields,
                    ByteSource source, nlohmann::json* answer);

}  // namespace tolvane
