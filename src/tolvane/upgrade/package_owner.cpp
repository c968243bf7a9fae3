#include "tolvane/upgrade/package_owner.h"

#include <dirent.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/small_file.h"

namespace tolvane {

namespace {

// dpkg's own database; tests point the lookup at a fake one (it is only ever read).
const char kDpkgAdminDir[] = "/var/lib/dpkg";
const char kTestAdminDirVar[] = "TOLVANE_TEST_DPKG_ADMINDIR";
// The longest file lists (kernel headers, large SDKs) stay within a few MiB.
constexpr size_t kMaxFileListBytes = size_t{64} << 20;

std::string resolvedDir(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr)
    return "";
  std::string out = real;
  std::free(real);
  return out;
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> dpkgPackageOwning(const std::string& adminDir,
                                             const std::vector<std::string>& paths) {
  const std::string info = adminDir + "/info";
  DIR* dir = ::opendir(info.c_str());
  if (dir == nullptr)
    return std::nullopt;
  std::optional<std::string> owner;
  while (!owner) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr)
      break;
    std::string_view name = e->d_name;
    constexpr std::string_view kSuffix = ".list";
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix)
      continue;
    auto list = readSmallFile(info + "/" + std::string(name), kMaxFileListBytes);
    if (!list)
      continue;
    // One absolute path a line; a path is named only by a whole line.
    const std::string text = "\n" + *list + "\n";
    for (const std::string& p : paths) {
      if (text.find("\n" + p + "\n") != std::string::npos) {
        std::string_view pkg = name.substr(0, name.size() - kSuffix.size());
        owner = std::string(pkg.substr(0, pkg.find(':')));  // "tolvane:amd64" -> "tolvane"
        break;
      }
    }
  }
  ::closedir(dir);
  return owner;
}

std::optional<std::string> packageOwningExecutable(const std::string& target) {
  const char* env = std::getenv(kTestAdminDirVar);
  const std::string adminDir = env != nullptr && *env != '\0' ? env : kDpkgAdminDir;
  std::vector<std::string> paths = {target};
  // /usr/bin/tolvane may be listed as /bin/tolvane where /bin is a link to /usr/bin.
  if (target.rfind("/usr/", 0) == 0) {
    std::string alias = target.substr(4);
    if (resolvedDir(dirName(alias)) == dirName(target))
      paths.push_back(alias);
  }
  return dpkgPackageOwning(adminDir, paths);
}

}  // namespace tolvane
