#include "tolvane/api/lifecycle.h"

#include <nlohmann/json.hpp>

#include "core/record.h"
#include "tolvane/api/services.h"

namespace tolvane {

namespace {

Result<operationResponse> operationOf(Answer answer, const nlohmann::json& j) {
  if (answer == Answer::kIgnored)
    return operationResponse{};
  return decodeLenient<operationResponse>(j);
}

}  // namespace

Result<operationResponse> serviceAction(const Client& c, const std::string& serviceId,
                                        const std::string& action, Answer answer) {
  nlohmann::json j;
  TRY(c.post(servicePath(serviceId) + "/" + action, nullptr,
             answer == Answer::kRead ? &j : nullptr));
  return operationOf(answer, j);
}

Result<operationResponse> deleteService(const Client& c, const std::string& serviceId,
                                        Answer answer) {
  nlohmann::json j;
  TRY(c.deleteJSON(servicePath(serviceId), answer == Answer::kRead ? &j : nullptr));
  return operationOf(answer, j);
}

Result<operationResponse> getOperation(const Client& c, const std::string& serviceId,
                                       const std::string& operationId) {
  nlohmann::json j;
  TRY(c.get(servicePath(serviceId) + "/operations/" + operationId, &j));
  return decodeLenient<operationResponse>(j);
}

Status uploadRedeploy(const Client& c, const std::string& serviceId, ByteSource source,
                      nlohmann::json* answer) {
  return c.uploadForm(servicePath(serviceId) + "/deploy/upload", {}, "source", "source.tgz",
                      std::move(source), answer);
}

Status uploadCreate(const Client& c, const std::map<std::string, std::string>& fields,
                    ByteSource source, nlohmann::json* answer) {
  return c.uploadForm("/api/services/source", fields, "source", "source.tgz", std::move(source),
                      answer);
}

}  // namespace tolvane
