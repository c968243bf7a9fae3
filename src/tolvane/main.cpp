// The dispatch table, the usage text and the exit statuses.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/gofmt.h"
#include "core/temp_files.h"
#include "core/term.h"
#include "tolvane/commands/commands.h"
#include "tolvane/version.h"

namespace tolvane {
namespace {

constexpr std::string_view kUsage = R"USAGE(tolvane — Tolvane Cloud CLI

Usage:
  tolvane login                                 Sign in via your browser on tolvane.cloud
    --no-browser                                Print the URL instead of opening a browser
    --token tlv_...                             Save an existing CLI token (CI / agents)
    --password                                  Fall back to email/phone + password prompt
  tolvane logout                                Remove the stored token
  tolvane whoami                                Show the logged-in account
  tolvane token create [--name n] [--read-only] [--project <slug|id>] [--spend-cap <EUR>]
                                                Mint a limited token for an agent (shown once)
  tolvane token list|revoke <id>                Manage tokens

  tolvane deploy [dir]                          Build a local directory into a service (default ".")
                                                No flags needed: redeploys the linked service,
                                                else creates one named after the directory.
    --service <slug|id>                         Redeploy this service (else uses .tolvane link)
    --name <n>                                  Name for the new service (default: directory name)
                                                [-y/--yes] [--private] [--port N] [--project <slug|id>] [--env K=V]
                                                [--framework <stack>] [--build-command <cmd>] [--start-command <cmd>] [--root-dir <dir>]
                                                [--dockerfile <path>] [--build-context <dir>]
  tolvane check [dir] [--json]                  Look for common first-deploy problems without deploying
                                                An optional tolvane.json in the project root sets defaults:
                                                name, project, framework, port, private, build_command, start_command,
                                                root_dir, dockerfile, build_context, env (non-secret), env_required, health_path
  tolvane logs   <slug|id> [--tail N] [--since 10m] [--grep <pat>] [--level error|warn|info]
                                                Container logs, filtered

Projects (workspaces):
  tolvane projects [--json]                     List your projects
  tolvane project get    <slug|id> [--json]
  tolvane project create --name <n> [--description <d>]
  tolvane project update <slug|id> [--name <n>] [--description <d>]
  tolvane project delete <slug|id>
  tolvane project env <project> list [--json]
  tolvane project env <project> create [--name <n>] [--type production|staging|preview] [--branch <b>] [--auto-deploy]
  tolvane project env <project> get|update|delete <env>
  tolvane project env <project> vars [--json] <env>
                                                Variables shared by an environment
  tolvane project env <project> vars <env> set KEY=VALUE [--build-time]
  tolvane project env <project> vars <env> rm KEY [KEY...]

Services:
  tolvane services                              List all services [--json]
  tolvane service create --name <n> --image <img> [--expose http|tcp|private] [--port N] [--env K=V] [--project <slug|id>]
  tolvane service deploy [dir]                  Alias of 'tolvane deploy'
  tolvane service update  <slug|id> [--image <img>] [--branch <b>] [--auto-deploy] [--env-set K=V] [--env-rm K]
                                                [--framework <stack>] [--build-command <cmd>] [--start-command <cmd>] [--root-dir <dir>] [--port N]
                                                [--dockerfile <path>] [--build-context <dir>] [--watch-path <glob>]
  tolvane service logs    <slug|id> [--tail N] [--since 10m] [--grep <pat>] [--level error|warn|info]
  tolvane service status  <slug|id>
  tolvane service open    <slug|id>             Open the service in a browser
  tolvane service start   <slug|id>
  tolvane service stop    <slug|id>
  tolvane service restart <slug|id>

  Variables live in three separate stores. Highest precedence wins:
    3. tolvane service env  <slug|id> [set KEY=VALUE... | rm KEY...]
                                                This service's own plain env map (highest precedence)
    3. tolvane service vars <slug|id> [--json | set KEY=VALUE [--build-time] [--secret] | rm KEY...]
                                                This service's typed store — same precedence as
                                                its env map, but supports build-time + secret flags
    2. tolvane project env <project> vars <env> …
                                                Shared by every service in one environment

  tolvane service exec    <slug|id> <command>   Run a command in the container
  tolvane service domains <slug|id> [--json | add <domain> | verify <domain|id> | rm <domain|id>]
  tolvane service builds  <slug|id> [--json]
  tolvane service builds  <slug|id> logs <buildId>
  tolvane service releases <slug|id> [--json]
  tolvane service releases <slug|id> logs [releaseId]
                                                Why a deploy didn't go live
  tolvane service rollback <slug|id> <buildId>
  tolvane service files   <slug|id> [path] [--volume <mount|id>]
                                                Browse a volume's files
  tolvane service pull    <slug|id> <remote-path> [-o local] [--volume <mount|id>]
  tolvane service push    <slug|id> <local-file> [--dir /path] [--volume <mount|id>]
  tolvane service delete  <slug|id>

  tolvane upgrade                               Update the CLI to the latest version
  tolvane version

Agents:
  tolvane mcp                                   Run a stdio MCP server exposing this CLI's operations
                                                as tools for AI coding agents
    --read-only                                 Only the tools that read; the others can't be called
    --tools <group,...>                         Only these groups: account, services, deploy,
                                                variables, domains, logs, builds, templates,
                                                addons, billing, support
  tolvane setup agent                           One-command agent setup: wires the MCP server into every
                                                known agent config and installs the use-tolvane skill
    --agent <name>                              Just one host: claude-code, cursor, codex, copilot,
                                                opencode, devin, pi, grok, antigravity — or "print"
                                                for the raw config of every dialect
                                                [--skill-only] [--no-skill] [--global]
                                                [--read-only] [--tools <group,...>]

Environment:
  TOLVANE_API                                   Override the API base URL
  TOLVANE_TOKEN                                 Override the stored token (useful in CI)
  TOLVANE_CLI_BASE_URL                          Override the CLI download host (default get.tolvane.cloud)
)USAGE";

using Handler = Status (*)(const Args&);

struct Command {
  std::string_view word;
  Handler handler;  // null: answered in place (help, version)
  bool notice;      // run the update notice afterwards
};

Status printUsage(const Args&) {
  std::cout << kUsage << std::flush;
  return {};
}

Status printVersion(const Args&) {
  std::cout << "tolvane " << kVersion << " (" << kCommit << ")\n" << std::flush;
  return {};
}

constexpr Command kCommands[] = {
    {"login", cmdLogin, true},
    {"logout", cmdLogout, true},
    {"whoami", cmdWhoami, true},
    {"token", cmdToken, true},
    {"tokens", cmdToken, true},
    {"deploy", cmdDeploy, true},
    {"check", cmdCheck, true},
    {"logs", serviceLogs, true},
    {"projects", cmdProjects, true},
    {"project", cmdProject, true},
    {"services", cmdServices, true},
    {"service", cmdService, true},
    {"upgrade", cmdUpgrade, false},
    {"update", cmdUpgrade, false},
    {"mcp", cmdMCP, false},
    {"setup", cmdSetup, true},
    {"refresh-skills", cmdRefreshSkills, false},
    {"help", printUsage, false},
    {"--help", printUsage, false},
    {"-h", printUsage, false},
    {"version", printVersion, false},
    {"--version", printVersion, false},
    {"-v", printVersion, false},
};

int run(int argc, char** argv) {
  // Whatever the command, an interrupt or a hang-up removes its temporary files first.
  removeTempFilesOnSignal();
  guardTerminalOutput();
  if (argc < 2) {
    std::cout << kUsage << std::flush;
    return 2;
  }
  const std::string word = argv[1];
  const Command* cmd = nullptr;
  for (const Command& c : kCommands) {
    if (c.word == word) {
      cmd = &c;
      break;
    }
  }
  if (cmd == nullptr) {
    std::cerr << "unknown command " << goQuote(word) << "\n\n" << std::flush;
    std::cout << kUsage << std::flush;
    return 2;
  }
  Args args(argv + 2, argv + argc);
  Status st = cmd->handler(args);
  if (cmd->notice)
    notifyIfOutdated();
  if (!st) {
    std::cout << std::flush;
    std::cerr << "Error: " << st.error().text() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  return tolvane::run(argc, argv);
}
