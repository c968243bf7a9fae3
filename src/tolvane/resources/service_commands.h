// Handlers of the `service` subcommands, each given the arguments after its word.
#pragma once

#include <string>

#include "tolvane/api/client.h"
#include "tolvane/commands/commands.h"

namespace tolvane {

Status listUnified(const Args& args, const std::string& emptyText);
Status serviceStatus(const Args& args);
Status serviceOpen(const Args& args);
Status serviceLifecycle(const std::string& action, const Args& args);
Status serviceDelete(const Args& args);
Status serviceExec(const Args& args);
Status serviceCreate(const Args& args);
Status serviceUpdate(const Args& args);
Status serviceEnv(const Args& args);
Status serviceVars(const Args& args);
Status serviceDomains(const Args& args);
Status serviceBuilds(const Args& args);
Status serviceReleases(const Args& args);
Status serviceRollback(const Args& args);
Status serviceFiles(const Args& args);
Status servicePull(const Args& args);
Status servicePush(const Args& args);

// Polls an operation every 2 seconds (the first poll at once) for at most 20 minutes,
// printing each new phase; fails with its last_error when it ends unsuccessfully.
Status waitForOperation(const Client& c, const std::string& serviceId,
                        const std::string& operationId);

}  // namespace tolvane
