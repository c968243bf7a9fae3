// The deploy tool: a thin shell around the agent deploy engine.
#include "tolvane/mcp/mcp_tools.h"

namespace tolvane::mcp {

void registerDeployTool(Server&, const Client&) {}

}  // namespace tolvane::mcp
