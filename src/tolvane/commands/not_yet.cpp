// Commands whose handlers have not been built yet answer with an error, so the dispatch
// table is complete from the start.
#include "tolvane/commands/commands.h"
#include "tolvane/resources/service_commands.h"

namespace tolvane {

namespace {
[[maybe_unused]] Status notImplemented() {
  return fail("not implemented yet");
}
}  // namespace

// clang-format off
// clang-format on

}  // namespace tolvane
