// Commands whose handlers have not been built yet answer with an error, so the dispatch
// table is complete from the start.
#include "tolvane/commands/commands.h"
#include "tolvane/resources/service_commands.h"

namespace tolvane {

namespace {
Status notImplemented() { return fail("not implemented yet"); }
}  // namespace

// clang-format off
Status cmdToken(const Args&) { return notImplemented(); }
Status cmdDeploy(const Args&) { return notImplemented(); }
Status cmdUpgrade(const Args&) { return notImplemented(); }
Status cmdMCP(const Args&) { return notImplemented(); }
Status cmdSetup(const Args&) { return notImplemented(); }
Status cmdRefreshSkills(const Args&) { return notImplemented(); }
Status serviceCreate(const Args&) { return notImplemented(); }
Status serviceUpdate(const Args&) { return notImplemented(); }
Status serviceEnv(const Args&) { return notImplemented(); }
Status serviceVars(const Args&) { return notImplemented(); }
Status serviceDomains(const Args&) { return notImplemented(); }
Status serviceBuilds(const Args&) { return notImplemented(); }
Status serviceReleases(const Args&) { return notImplemented(); }
Status serviceRollback(const Args&) { return notImplemented(); }
Status serviceFiles(const Args&) { return notImplemented(); }
Status servicePull(const Args&) { return notImplemented(); }
Status servicePush(const Args&) { return notImplemented(); }
void notifyIfOutdated() {}
// clang-format on

}  // namespace tolvane
