// tolvane check [dir] [--json]: the preflight of a directory, without deploying it.
#include <sys/stat.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "tolvane/commands/commands.h"
#include "tolvane/core/flags.h"
#include "tolvane/core/gofmt.h"
#include "tolvane/core/json.h"
#include "tolvane/core/record.h"
#include "tolvane/core/term.h"
#include "tolvane/deploy/deploy_config.h"
#include "tolvane/deploy/preflight.h"

namespace tolvane {

Status cmdCheck(const Args& args) {
  FlagSet fs("check");
  bool* asJSON = fs.Bool("json", false, "print findings as JSON");
  TRY(fs.parse(args));
  const std::string dir = fs.args().empty() ? "." : fs.args()[0];
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(goQuote(dir) + " is not a directory");
  TRY_ASSIGN(loadedDeployConfig loaded, loadDeployConfig(dir));
  const std::vector<preflightFinding> findings = runPreflight(dir, loaded.config);

  if (*asJSON) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["config_found"] = loaded.found;
    out["findings"] = encodeRecord(findings);  // [] when there are none
    return printJSON(encodeJSON(out));
  }
  if (!loaded.found) {
    std::cout << "No " << kDeployConfigFile << " (optional) — see 'tolvane help' for the fields.\n";
  }
  if (findings.empty())
    okf("No problems found");
  else
    printPreflight(findings);
  return {};
}

}  // namespace tolvane
