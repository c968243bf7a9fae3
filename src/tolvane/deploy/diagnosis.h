// Everything an agent needs to see why a service is not working, gathered in one record:
// status, recent container logs, the newest build with its logs and error, the platform's
// explanation of a failed build, a check of the public URL and the fix hints derived from
// all of it. Gathering never fails; what could not be fetched is named in the record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "diagnose/diagnose.h"
#include "tolvane/api/client.h"

namespace tolvane {

struct diagnosisOutput {
  std::string service;
  std::string status;
  std::string containerLogs;
  std::string buildID;
  std::string buildStatus;
  std::string buildLogs;
  std::string buildError;
  std::string buildErrorCode;
  std::string explanation;
  std::string suggestedFix;
  std::string diagnosticGaps;
  std::vector<diagnose::FixHint> fixHints;
  std::optional<diagnose::Verification> verification;

  template <class V>
  void fields(V& v) {
    v("service", service, "the service diagnosed (its slug)");
    v("status", status, "the service's status as the platform reports it");
    v("container_logs", containerLogs, "the last 200 lines of the container's logs", kOmitEmpty);
    v("build_id", buildID, "id of the newest build", kOmitEmpty);
    v("build_status", buildStatus, "status of the newest build", kOmitEmpty);
    v("build_logs", buildLogs, "logs of the newest build", kOmitEmpty);
    v("build_error", buildError, "the build's error, else the service's", kOmitEmpty);
    v("build_error_code", buildErrorCode, "the platform's code for the build error", kOmitEmpty);
    v("explanation", explanation, "the platform's explanation of a failed build", kOmitEmpty);
    v("suggested_action", suggestedFix, "the platform's suggested fix for a failed build",
      kOmitEmpty);
    v("diagnostic_gaps", diagnosticGaps, "what could not be fetched, joined with \"; \"",
      kOmitEmpty);
    v("fix_hints", fixHints, "likely causes with what to do, read these first", kOmitEmpty);
    v("verification", verification, "the check of the public URL, for a running service",
      kOmitEmpty);
  }
};

// Diagnoses the service with this id; `name` is what the record calls it (callers pass the
// slug). The URL of a running service is checked once, with `verify`'s waits.
diagnosisOutput diagnoseService(const Client& c, const std::string& serviceId,
                                const std::string& name,
                                const diagnose::VerifyOptions& verify = {});

// The text when it has at most maxBytes bytes; otherwise its last maxBytes bytes behind the
// line "[… N earlier bytes omitted …]".
std::string truncateLogs(const std::string& text, size_t maxBytes);

}  // namespace tolvane
