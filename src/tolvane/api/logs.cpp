#include "tolvane/api/logs.h"

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/ascii.h"
#include "core/gofmt.h"
#include "core/term.h"
#include "tolvane/api/services.h"

namespace tolvane {

Result<logResult> getLogs(const Client& c, const std::string& serviceId, const logQuery& q) {
  std::map<std::string, std::vector<std::string>> values;
  values["tail"] = {std::to_string(q.tail)};
  if (std::string v = trimSpace(q.since); !v.empty())
    values["since"] = {v};
  if (std::string v = trimSpace(q.grep); !v.empty())
    values["grep"] = {v};
  if (std::string v = asciiLower(trimSpace(q.level)); !v.empty())
    values["level"] = {v};
  if (q.invert)
    values["invert"] = {"true"};
  nlohmann::json j;
  TRY(c.get(servicePath(serviceId) + "/logs?" + valuesEncode(values), &j));
  return decodeLenient<logResult>(j);
}

Result<execResult> execCommand(const Client& c, const std::string& serviceId,
                               const execRequest& r) {
  nlohmann::json body = {{"command", r.command}};
  if (r.timeoutSeconds)
    body["timeout_seconds"] = *r.timeoutSeconds;
  nlohmann::json j;
  TRY(c.post(servicePath(serviceId) + "/exec", &body, &j));
  return decodeLenient<execResult>(j);
}

}  // namespace tolvane
