#include "tolvane/core/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tolvane/core/atomic_file.h"
#include "tolvane/core/json.h"
#include "tolvane/core/term.h"

namespace tolvane {

const char* const kDefaultAPIOrigin = "https://console.tolvane.cloud";

std::string Config::baseURLOrDefault() const {
  if (trimSpace(baseURL).empty())
    return kDefaultAPIOrigin;
  return trimRight(baseURL, '/');
}

Result<std::string> configDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
      return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = std::string(home) + "/.config";
  }
  return base + "/tolvane";
}

Result<std::string> configPath() {
  TRY_ASSIGN(std::string dir, configDir());
  return dir + "/config.json";
}

Config loadConfig() {
  Config cfg{kDefaultAPIOrigin, ""};
  if (auto path = configPath()) {
    std::ifstream in(*path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      auto j = parseJSON(ss.str());
      if (j.is_object()) {
        // A key of the wrong type is skipped; the other key still applies.
        if (auto it = j.find("base_url"); it != j.end() && it->is_string())
          cfg.baseURL = it->get<std::string>();
        if (auto it = j.find("token"); it != j.end() && it->is_string())
          cfg.token = it->get<std::string>();
      }
    }
  }
  if (const char* api = std::getenv("TOLVANE_API")) {
    std::string v = trimSpace(api);
    if (!v.empty())
      cfg.baseURL = v;
  }
  if (const char* tok = std::getenv("TOLVANE_TOKEN")) {
    std::string v = trimSpace(tok);
    if (!v.empty())
      cfg.token = v;
  }
  if (cfg.baseURL.empty())
    cfg.baseURL = kDefaultAPIOrigin;
  cfg.baseURL = trimRight(cfg.baseURL, '/');
  return cfg;
}

Status saveConfig(const Config& cfg) {
  TRY_ASSIGN(std::string dir, configDir());
  TRY(mkdirAll(dir, 0700));
  std::string body = "{\n  \"base_url\": " + encodeJSONString(cfg.baseURL) +
                     ",\n  \"token\": " + encodeJSONString(cfg.token) + "\n}";
  return writeFileAtomic(dir + "/config.json", body, 0600);
}

Status clearConfig() {
  TRY_ASSIGN(std::string path, configPath());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(pathError("remove", path, errno));
  return {};
}

Result<Config> requireToken() {
  Config cfg = loadConfig();
  if (trimSpace(cfg.token).empty())
    return fail("not logged in — run `tolvane login` first");
  return cfg;
}

}  // namespace tolvane
