// Whether the running executable belongs to a system package, so that self-update leaves
// the package manager's files to the package manager.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// The dpkg package whose file list (ADMINDIR/info/<package>[:<arch>].list) names one of
// paths exactly, or nothing: the lists are only read, and a missing or unreadable one
// counts as naming nothing.
std::optional<std::string> dpkgPackageOwning(const std::string& adminDir,
                                             const std::vector<std::string>& paths);

// The package owning the executable at target (already resolved), looked up in dpkg's
// database. On merged-/usr systems a package may list /bin/x for what resolves to
// /usr/bin/x, so that alias is looked for too.
std::optional<std::string> packageOwningExecutable(const std::string& target);

}  // namespace tolvane
