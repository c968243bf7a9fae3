// The registration order of all tools. The agent host sees them sorted by name; this order
// only keeps the table readable and each group in one place.
#include "tolvane/mcp/mcp_tools.h"

namespace tolvane::mcp {

void registerTools(Server& s, const Client& c) {
  registerAccountTools(s, c);  // 1-7
  registerServiceTools(s, c);  // 8-17, with the deploy tool at 11

  registerVariableTools(s, c);  // 18-27
  registerLogTools(s, c);       // 28-34
  registerPlatformTools(s, c);  // 35-45
  registerBillingTools(s, c);   // 46-47
  registerSupportTools(s, c);   // 48-52
}

}  // namespace tolvane::mcp
