// The environment variables that a source tree expects: those documented in an example
// environment file and those that the code reads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "reposcan/fileset.h"

namespace reposcan {

// One variable name. JSON keys: key, example_value (omitted when empty), hint (omitted when
// empty), sources.
struct EnvVarFinding {
  std::string Key;
  std::string ExampleValue;  // the value in the first example file that names it
  std::string Hint;          // the comment that precedes it in that file
  // Example file names and code paths where it was seen, each once, in first-seen order.
  std::vector<std::string> Sources;
};

// Limits of the code scan: bytes kept of one file, and the running total past which the
// walk stops.
inline constexpr std::size_t kEnvScanFileBytes = 512 * 1024;
inline constexpr std::size_t kEnvScanTotalBytes = 4 * 1024 * 1024;

// False for names that say nothing about a project: shorter than two characters, and
// CI, PATH, PORT, NODE_ENV.
bool looksLikeEnvKey(std::string_view name);

// Findings in the order in which each name was first seen: example files first
// (.env.example, .env.sample, .env.template, .env.dist), then code in walk order. Never
// fails; unreadable files are passed over.
std::vector<EnvVarFinding> ScanEnvVars(const FileSet& fs);

// Calls `onAssignment` with (name, value, comment) for each assignment line of an example
// environment file, in line order. A line longer than 64 KiB ends the parse.
void parseEnvExample(std::string_view text,
                     const std::function<void(const std::string& name, const std::string& value,
                                              const std::string& comment)>& onAssignment);

}  // namespace reposcan
