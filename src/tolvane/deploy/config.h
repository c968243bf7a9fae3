// tolvane.json: deploy defaults a user keeps in the project root (service name, project,
// stack, commands, port, variables, health path). The client only reads it, strictly, so
// a misspelt key is reported instead of silently ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace tolvane {

extern const char* const kDeployConfigFile;  // "tolvane.json"

struct deployConfig {
  std::string name;
  std::string project;
  std::string framework;
  int64_t port = 0;
  bool isPrivate = false;
  std::string buildCommand;
  std::string startCommand;
  std::string rootDir;
  std::string dockerfile;
  std::string buildContext;
  std::map<std::string, std::string> env;
  std::vector<std::string> envRequired;
  std::string healthPath;

  // Written out (inside preflight results) every empty, zero or false member is left out.
  template <class V>
  void fields(V& v) {
    v("name", name, "name of a service created by the deploy", kOmitEmpty);
    v("project", project, "project slug or id for a created service", kOmitEmpty);
    v("framework", framework, "stack to build with", kOmitEmpty);
    v("port", port, "in-container port the app listens on; 0 means not set", kOmitEmpty);
    v("private", isPrivate, "keep a created service off the public internet", kOmitEmpty);
    v("build_command", buildCommand, "custom build command", kOmitEmpty);
    v("start_command", startCommand, "custom start command", kOmitEmpty);
    v("root_dir", rootDir, "subdirectory to build from (monorepo)", kOmitEmpty);
    v("dockerfile", dockerfile, "Dockerfile path relative to the directory", kOmitEmpty);
    v("build_context", buildContext, "Docker build context directory", kOmitEmpty);
    v("env", env, "non-secret environment variables for a created service", kOmitEmpty);
    v("env_required", envRequired, "variable names the app needs", kOmitEmpty);
    v("health_path", healthPath, "path appended to the service URL when the app is verified",
      kOmitEmpty);
  }

  bool operator==(const deployConfig&) const = default;
};

struct loadedDeployConfig {
  deployConfig config;
  bool found = false;  // tolvane.json exists (a JSON null counts)
};

// Reads <dir>/tolvane.json. A missing file gives an empty record, not found, no error. A
// file that cannot be read gives the read error; one that does not decode, or whose port
// or health_path is invalid, gives "tolvane.json: ..." (the file was found in both cases).
// Only the first JSON value is read; text after it is ignored.
Result<loadedDeployConfig> loadDeployConfig(const std::string& dir);

// The last element of dir's absolute path ("." gives the current directory's name), or
// "app" when the absolute path cannot be determined.
std::string projectName(const std::string& dir);

// name, unless it is empty or only white space: then projectName(dir).
std::string nameOr(const std::string& name, const std::string& dir);

// Whether some KEY=VALUE item (or a bare KEY) names key exactly.
bool envGiven(const std::vector<std::string>& items, const std::string& key);

}  // namespace tolvane
