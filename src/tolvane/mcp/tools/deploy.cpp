// The deploy tool: a thin shell around the agent deploy engine, whose waits give way when
// the call is cancelled, end in time for the host unless the caller sized them, and report
// their phase for the progress notifications.
#include <atomic>
#include <memory>

#include "tolvane/deploy/engine.h"
#include "tolvane/mcp/tools.h"

namespace tolvane::mcp {

namespace {

// The engine's waits on the call's token: a sleep ends at cancellation, and from then on
// the engine's clock leaps ahead at every reading, so whatever deadline it set has passed
// at its next check and it returns at once instead of polling on.
DeployEngineOptions cancellableWaits(const CancelToken& token) {
  DeployEngineOptions opts;
  opts.sleep = [&token](std::chrono::milliseconds d) { token.waitFor(d); };
  auto leaps = std::make_shared<std::atomic<int>>(0);
  opts.now = [&token, leaps] {
    auto t = std::chrono::steady_clock::now();
    if (token.cancelled()) {
      // A year per reading, a few dozen readings at most: far from the clock's range.
      const int n = std::min(leaps->fetch_add(1) + 1, 64);
      t += std::chrono::hours(24 * 365) * n;
    }
    return t;
  };
  opts.verify.sleep = [&token](std::chrono::milliseconds d) { token.waitFor(d); };
  return opts;
}

}  // namespace

void registerDeployTool(Server& s, const Client& c) {
  addTool<deployServiceSourceInput, deployResult>(
      s, "tolvane_deploy_service_source",
      "Build a local directory into a Tolvane service and deploy it (the same operation as "
      "`tolvane deploy`). Only works for local-directory deploys; git-integrated services "
      "deploy via push/webhook instead. Waits for the build by default "
      "and, if it fails, returns the build logs and failure explanation inline under "
      "`diagnosis`; a build still running at the timeout returns status \"provisioning\" for "
      "you to poll with tolvane_get_service.",
      [&c](const CallContext& ctx, deployServiceSourceInput in) -> Result<deployResult> {
        DeployEngineOptions opts = cancellableWaits(ctx.cancel);
        // Without timeout_seconds the answer comes before the host stops waiting; the engine
        // applies the cap only then.
        opts.answerBy = ctx.answerBy();
        opts.answerWithin = ctx.waitCap;
        opts.progress = [&ctx](const std::string& phase, double total) {
          ctx.report(phase, total);
        };
        return deployFromDirectory(c, std::move(in), opts);
      });
}

}  // namespace tolvane::mcp
