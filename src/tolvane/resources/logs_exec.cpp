// logs / service logs and service exec: the platform filters and runs; we ask and print.
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/flags.h"
#include "core/gofmt.h"
#include "core/term.h"
#include "tolvane/api/services.h"
#include "tolvane/resources/resolve.h"
#include "tolvane/resources/service_commands.h"

namespace tolvane {

namespace {

struct logResult {
  std::string logs, status;
  bool filtered = false;
  int64_t linesMatched = 0, linesScanned = 0;
  template <class V>
  void fields(V& v) {
    v("logs", logs);
    v("status", status);
    v("filtered", filtered);
    v("lines_matched", linesMatched);
    v("lines_scanned", linesScanned);
  }
};

struct execResult {
  std::string output;
  bool success = false, truncated = false;
  std::string error;
  template <class V>
  void fields(V& v) {
    v("output", output);
    v("success", success);
    v("truncated", truncated);
    v("error", error);
  }
};

}  // namespace

Status serviceLogs(Context& ctx, const Args& args) {
  FlagSet fs("service logs");
  int64_t* tail = fs.Int("tail", 200, "maximum lines to scan");
  std::string* since =
      fs.String("since", "", "only logs newer than this (10m, 2h, or an RFC3339 time)");
  std::string* grep =
      fs.String("grep", "", "keep only lines matching this pattern (case-insensitive)");
  std::string* level =
      fs.String("level", "", "keep only lines at this severity or above: error, warn, info");
  bool* invert = fs.Bool("invert", false, "keep the lines that do NOT match instead");
  if (args.empty())
    return fail("a service slug or id is required");
  TRY_ASSIGN(ServiceCall call, refAndClient(ctx, args));
  TRY(fs.parse(call.rest));

  std::map<std::string, std::vector<std::string>> q;
  q["tail"] = {std::to_string(*tail)};
  if (std::string v = trimSpace(*since); !v.empty())
    q["since"] = {v};
  if (std::string v = trimSpace(*grep); !v.empty())
    q["grep"] = {v};
  if (std::string v = asciiLower(trimSpace(*level)); !v.empty())
    q["level"] = {v};
  if (*invert)
    q["invert"] = {"true"};

  nlohmann::json resp;
  TRY(call.client.get(servicePath(call.svc.id) + "/logs?" + valuesEncode(q), &resp));
  auto r = decodeLenient<logResult>(resp);
  ctx.out << r.logs;
  if (r.logs.empty() || r.logs.back() != '\n')
    ctx.out << "\n";
  if (r.filtered) {
    ctx.out << "[status: " << r.status << " · " << r.linesMatched << " of " << r.linesScanned
            << " lines matched]\n";
  } else {
    ctx.out << "[status: " << r.status << "]\n";
  }
  ctx.out << std::flush;
  return {};
}

Status serviceExec(Context& ctx, const Args& args) {
  FlagSet fs("service exec");
  int64_t* timeout = fs.Int("timeout", 30, "seconds to allow the command");
  if (args.empty())
    return fail("usage: tolvane service exec <slug|id> <command...>");
  TRY_ASSIGN(ServiceCall call, refAndClient(ctx, args));
  TRY(fs.parse(call.rest));
  std::string joined;
  for (const auto& a : fs.args()) {
    if (!joined.empty())
      joined += " ";
    joined += a;
  }
  const std::string command = trimSpace(joined);
  if (command.empty())
    return fail("a command is required");

  nlohmann::json body = {{"command", command}, {"timeout_seconds", *timeout}};
  nlohmann::json resp;
  TRY(call.client.post(servicePath(call.svc.id) + "/exec", &body, &resp));
  auto r = decodeLenient<execResult>(resp);
  ctx.out << r.output;
  if (!r.output.empty() && r.output.back() != '\n')
    ctx.out << "\n";
  ctx.out << std::flush;
  if (r.truncated)
    ctx.err << "[output truncated]\n" << std::flush;
  if (r.success)
    return {};
  if (!trimSpace(r.error).empty())
    return fail(r.error);
  return fail("the command failed");
}

}  // namespace tolvane
