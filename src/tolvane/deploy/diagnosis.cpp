/*
 * Builds a diagnosisOutput from API calls made in order: service state, the last 200 log lines,
 * the newest build with its logs and, for a failed build, the platform's explanation, then a URL
 * check when the service is running. Each fetch that fails adds a note to gaps instead of
 * stopping, and the notes are joined with "; " at the end. Fix hints come from the collected
 * texts, with bind hints added when the URL check fails.
 */
#include "tolvane/deploy/diagnosis.h"

#include <nlohmann/json.hpp>

#include "tolvane/api/builds.h"
#include "tolvane/api/logs.h"
#include "tolvane/api/services.h"

namespace tolvane {

diagnosisOutput diagnoseService(const Client& c, const std::string& serviceId,
                                const std::string& name, const diagnose::VerifyOptions& verify) {
  diagnosisOutput d;
  d.service = name;
  std::vector<std::string> gaps;
  std::string url;
  if (auto s = getServiceState(c, serviceId); s) {
    d.status = s->status;
    url = s->url;
    if (!s->error.empty())
      d.buildError = s->error;
  } else {
    gaps.push_back("service status unavailable: " + s.error().text());
  }

  if (auto logs = getLogs(c, serviceId, {.tail = 200}); logs) {
    d.containerLogs = logs->logs;
  } else {
    gaps.push_back("container logs unavailable: " + logs.error().text());
  }

  if (auto newest = newestBuild(c, serviceId); newest) {
    // An empty inner value means there are no builds: the build fields stay empty and no gap is
    // noted.
    if (*newest) {
      d.buildID = (*newest)->id;
      d.buildStatus = (*newest)->status;
      if (auto rec = getBuildLogs(c, serviceId, d.buildID); rec) {
        d.buildLogs = rec->logs;
        // The build's error replaces the service error stored earlier.
        if (!rec->error.empty())
          d.buildError = rec->error;
        d.buildErrorCode = rec->errorCode;
      } else {
        gaps.push_back("build logs unavailable: " + rec.error().text());
      }
      if (d.buildStatus == "failed") {
        // The explanation is a bonus: when it cannot be had, nothing says so.
        if (auto ex = explainBuild(c, serviceId, d.buildID); ex && ex->available) {
          d.explanation = ex->explanation;
          d.suggestedFix = ex->suggestedAction;
        }
      }
    }
  } else {
    gaps.push_back("builds unavailable: " + newest.error().text());
  }

  // Only a running service is checked; otherwise verification stays empty and bind hints are
  // skipped.
  if (d.status == "running")
    d.verification = diagnose::VerifyURL(url, 1, verify);

  d.fixHints =
      diagnose::DeriveFixHints({d.buildError, d.buildLogs, d.containerLogs, d.explanation});
  if (d.verification && d.verification->checked && !d.verification->ok) {
    for (auto& h : diagnose::BindHint(d.containerLogs))
      d.fixHints.push_back(std::move(h));
  }

  for (size_t i = 0; i < gaps.size(); ++i) {
    if (i > 0)
      d.diagnosticGaps += "; ";
    d.diagnosticGaps += gaps[i];
  }
  return d;
}

std::string truncateLogs(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes)
    return text;
  const size_t dropped = text.size() - maxBytes;
  // Keeps the newest output; e.g. 1000 bytes with maxBytes 600 drops 400, and the marker line adds
  // to the length.
  return "[… " + std::to_string(dropped) + " earlier bytes omitted …]\n" + text.substr(dropped);
}

}  // namespace tolvane
