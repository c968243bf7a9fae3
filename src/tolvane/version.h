#pragma once

namespace tolvane {
// Fixed at build time; "dev" marks a development build.
extern const char* const kVersion;
extern const char* const kCommit;
}  // namespace tolvane
