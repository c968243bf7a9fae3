// tolvane refresh-skills and the skill's installation.
#include "tolvane/agent/skill.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <utility>

#include "tolvane/agent/config_writers.h"
#include "tolvane/commands/commands.h"
#include "tolvane/core/atomic_file.h"
#include "tolvane/core/term.h"
#include "tolvane/core/version.h"

namespace tolvane {

// Defined in the source generated from skill.md at build time.
extern const unsigned char kSkillText[];
extern const std::size_t kSkillTextSize;

const char* const kSkillMarker = "<!-- installed by the tolvane CLI";

namespace {

const char kSkillRelPath[] = ".claude/skills/use-tolvane/SKILL.md";

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string_view skillText() {
  return std::string_view(reinterpret_cast<const char*>(kSkillText), kSkillTextSize);
}

std::string renderSkill() {
  std::string_view text = skillText();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text) + "\n\n" + kSkillMarker + " v" + kVersion +
         ". Re-run `tolvane setup agent` to reinstall. -->\n";
}

std::vector<std::string> skillInstallPaths() {
  std::vector<std::string> paths = {kSkillRelPath};
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0')
    paths.push_back(trimRight(home, '/') + "/" + kSkillRelPath);
  return paths;
}

Result<std::string> installSkill(bool global) {
  std::vector<std::string> paths = skillInstallPaths();
  if (global && paths.size() < 2)
    return fail("cannot resolve the home directory for a global skill install");
  const std::string path = global ? paths[1] : paths[0];
  TRY(mkdirAll(parentOf(path), 0755));
  TRY(replaceFile(path, renderSkill(), 0644));
  return path;
}

skillRefresh refreshInstalledSkills() {
  const std::string rendered = renderSkill();
  skillRefresh out;
  // Run from the home directory, the two paths name one file; it is looked at once.
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& path : skillInstallPaths()) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !seen.insert({st.st_dev, st.st_ino}).second)
      continue;
    std::ifstream in(path, std::ios::binary);
    if (!in)
      continue;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad())
      continue;
    const std::string text = ss.str();
    if (text.find(kSkillMarker) == std::string::npos) {
      out.leftAlone.push_back(path);
    } else if (text != rendered && replaceFile(path, rendered, 0644)) {
      out.refreshed.push_back(path);
    }
  }
  return out;
}

Status cmdRefreshSkills(const Args&) {
  skillRefresh r = refreshInstalledSkills();
  for (const auto& path : r.refreshed)
    okf("Refreshed agent skill " + path);
  for (const auto& path : r.leftAlone) {
    std::cout << "• Left " << path
              << " alone (it has local edits) — run `tolvane setup agent` to reinstall it\n";
  }
  std::cout << std::flush;
  return {};
}

}  // namespace tolvane
