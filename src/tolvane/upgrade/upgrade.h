// Self-update from the static download origin of releases, and the daily update notice.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/environment.h"
#include "core/error.h"
#include "core/http.h"

namespace tolvane {

// TOLVANE_CLI_BASE_URL without surrounding white space and trailing "/", else the default
// origin; the release files live below it under /latest/.
std::string cliDownloadBase(const Environment& env = Environment::process());

// The release file for the running build: "tolvane_<os>_<arch>", ".exe" on Windows.
std::string platformAsset();

// "v2.1.0-rc1" -> {2, 1, 0}: a leading "v" dropped, at most three dot-separated parts, each
// stripped of non-digits at its ends and read as a number (0 when it is still not one).
std::array<int64_t, 3> parseVer(std::string_view v);
// True when a is an older version than b; equal versions are not less.
bool versionLess(std::string_view a, std::string_view b);

// GET with a fresh transfer bounded by timeout and by maxBody bytes: the body of a 2xx
// answer, else "HTTP %d".
Result<std::string> httpGet(const Transport& transport, const std::string& url,
                            std::chrono::milliseconds timeout, size_t maxBody);

// A release number as the origin publishes it: an optional "v", a digit, then at most 63
// letters, digits, dots, "-" and "+" ("2.0.1", "v2.1.0-rc1").
bool isVersionText(std::string_view v);

// The version the origin names as the newest, or "" when it cannot be asked or its answer
// is not a version text.
std::string fetchLatestVersion(const Transport& transport, const Environment& env,
                               std::chrono::milliseconds timeout);

// The hexadecimal digest that a sha256sum-style list gives for exactly this asset name, or "".
std::string checksumFor(std::string_view checksums, std::string_view asset);

// The update-check record, version-check.json beside config.json.
struct updateState {
  int64_t checkedAtUnixNanos = 0;  // 0: never checked
  std::string latest;
};

updateState loadUpdateState(const Environment& env = Environment::process());
void saveUpdateState(const updateState& st, const Environment& env = Environment::process());

}  // namespace tolvane
