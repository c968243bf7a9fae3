// Credentials that would travel with uploaded source: a committed .env file and tokens, keys
// and passwords written into files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "reposcan/fileset.h"

namespace reposcan {

// One hit. JSON keys: rule, file, line, severity, redacted.
struct SecretFinding {
  std::string Rule;      // the rule's name, e.g. "github_token"
  std::string File;      // relative to the tree's root, "/" separators
  int Line = 0;          // 1-based
  std::string Severity;  // "high" or "review"
  std::string Redacted;  // the excerpt, never the whole credential
};

// Limits of the scan: bytes kept of one file, and the running total past which the walk
// stops.
inline constexpr std::size_t kSecretScanFileBytes = 512 * 1024;
inline constexpr std::size_t kSecretScanTotalBytes = 8 * 1024 * 1024;

// Findings in the order found: committed_env_file first when the root holds ".env", then
// every scannable file in walk order. Never fails; unreadable files are passed over.
std::vector<SecretFinding> ScanSecrets(const FileSet& fs);

// The findings of one file's text, line by line, rules in table order (at most one finding
// per rule and line).
std::vector<SecretFinding> scanFileForSecrets(std::string_view path, std::string_view text);

// The first 4 bytes of a text longer than 8 bytes followed by one "*" per remaining byte (at
// most 20); for 8 bytes or fewer, one "*" per byte.
std::string redact(std::string_view text);

// A preflight finding as the deploy checks report it (code, severity "error"/"warn"/"info",
// optional file, message, action). JSON keys: code, severity, file (omitted when empty),
// message, action.
struct PreflightFinding {
  std::string Code;
  std::string Severity;
  std::string File;
  std::string Message;
  std::string Action;
};

// The preflight findings of the secret scan: high-severity hits only, one per rule and file,
// at most five.
std::vector<PreflightFinding> secretFindings(const FileSet& fs);
std::vector<PreflightFinding> secretFindings(const std::string& directory);

}  // namespace reposcan
