// The command handlers the dispatcher chooses from. Each parses its own flags from the
// arguments after the command word and returns an error value; only main exits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tolvane {

using Args = std::vector<std::string>;

// One row of a command's table of subcommands: the word and what runs it.
struct Subcommand {
  std::string_view word;
  Status (*handler)(const Args&);
};

Status cmdLogin(const Args& args);
Status cmdLogout(const Args& args);
Status cmdWhoami(const Args& args);
Status cmdToken(const Args& args);
Status cmdDeploy(const Args& args);
Status cmdCheck(const Args& args);
Status serviceLogs(const Args& args);
Status cmdProjects(const Args& args);
Status cmdProject(const Args& args);
Status cmdServices(const Args& args);
Status cmdService(const Args& args);
Status cmdUpgrade(const Args& args);
Status cmdMCP(const Args& args);
Status cmdSetup(const Args& args);
Status cmdRefreshSkills(const Args& args);

// The daily update notice, run by the dispatcher after most commands.
void notifyIfOutdated();

}  // namespace tolvane
