// The parts of an npm package.json that the scanners read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "reposcan/fileset.h"

namespace reposcan {

struct PackageJSON {
  std::map<std::string, std::string> scripts;
  std::map<std::string, std::string> dependencies;
  std::map<std::string, std::string> devDependencies;
};

// Decodes `scripts`, `dependencies` and `devDependencies` (objects of strings) from a JSON
// document. nullopt when the text is not valid JSON, is neither an object nor null, or one
// of the three members is neither an object of strings nor null. Other members are
// ignored; invalid UTF-8 inside strings becomes U+FFFD.
std::optional<PackageJSON> parsePackageJSON(std::string_view text);

// Reads and decodes "package.json" at the root of the set.
std::optional<PackageJSON> readPackageJSON(const FileSet& fs);

}  // namespace reposcan
