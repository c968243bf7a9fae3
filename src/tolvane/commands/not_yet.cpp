// Commands whose handlers have not been built yet answer with an error, so the dispatch
// table is complete from the start.
#include "tolvane/commands/commands.h"

namespace tolvane {

namespace {
Status notImplemented() {
  return fail("not implemented yet");
}
}  // namespace

Status cmdToken(const Args&) {
  return notImplemented();
}
Status cmdDeploy(const Args&) {
  return notImplemented();
}
Status cmdCheck(const Args&) {
  return notImplemented();
}
Status serviceLogs(const Args&) {
  return notImplemented();
}
Status cmdProjects(const Args&) {
  return notImplemented();
}
Status cmdProject(const Args&) {
  return notImplemented();
}
Status cmdServices(const Args&) {
  return notImplemented();
}
Status cmdService(const Args&) {
  return notImplemented();
}
Status cmdUpgrade(const Args&) {
  return notImplemented();
}
Status cmdMCP(const Args&) {
  return notImplemented();
}
Status cmdSetup(const Args&) {
  return notImplemented();
}
Status cmdRefreshSkills(const Args&) {
  return notImplemented();
}
void notifyIfOutdated() {}

}  // namespace tolvane
