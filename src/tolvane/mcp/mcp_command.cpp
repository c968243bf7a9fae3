// `tolvane mcp`: the tool server on standard input and output, for AI agent hosts.
#include <signal.h>

#include "tolvane/commands/commands.h"
#include "tolvane/core/api.h"
#include "tolvane/core/config.h"
#include "tolvane/core/flags.h"
#include "tolvane/core/version.h"
#include "tolvane/mcp/mcp_server.h"
#include "tolvane/mcp/mcp_tools.h"

namespace tolvane {

Status cmdMCP(const Args& args) {
  FlagSet fs("mcp");
  TRY(fs.parse(args));  // no flags of its own; other arguments are ignored
  TRY_ASSIGN(Config cfg, requireToken());
  // One client for the whole run: the token is read once, here.
  const Client client = newClient(cfg);

  mcp::Server server({"tolvane", kVersion, 8});
  mcp::registerTools(server, client);
  mcp::registerResources(server, client);

  // A host that goes away closes the pipe; writing to it must fail, not kill the process.
  signal(SIGPIPE, SIG_IGN);
  Status served = server.serve(0, 1);
  if (!served && served.error().text().find("EOF") != std::string::npos)
    return {};
  return served;
}

}  // namespace tolvane
