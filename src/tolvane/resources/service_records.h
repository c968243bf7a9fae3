// Records of a service's settings, variables, domains, builds, releases and volumes, as the
// platform answers them. The commands and the agent tools read the same descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.h"
#include "tolvane/api/domains.h"
#include "tolvane/api/variables.h"

namespace tolvane {

struct buildRow {
  std::string id, commitSHA, builder, status, sourceType, createdAt, startedAt, finishedAt;
  template <class V>
  void fields(V& v) {
    v("id", id, "build id");
    v("commit_sha", commitSHA, "commit the build was made from");
    v("builder", builder, "how the build was made");
    v("status", status, "build status word");
    v("source_type", sourceType, "where the source came from");
    v("created_at", createdAt, "RFC 3339 time the build was queued");
    v("started_at", startedAt, "RFC 3339 time the build started, or empty");
    v("finished_at", finishedAt, "RFC 3339 time the build ended, or empty");
  }
};

struct releaseRow {
  std::string id, status, buildId, commitSHA, environment, createdAt, activatedAt;
  bool hasLogs = false;
  template <class V>
  void fields(V& v) {
    v("id", id, "release id");
    v("status", status, "release status word; \"failed\" when it did not go live");
    v("build_id", buildId, "the build it puts live");
    v("commit_sha", commitSHA, "commit of that build");
    v("environment", environment, "environment it was released to");
    v("created_at", createdAt, "RFC 3339 time the release was made");
    v("activated_at", activatedAt, "RFC 3339 time it went live, or empty");
    v("has_logs", hasLogs, "deploy output was recorded");
  }
};

// The answer of a build's or a release's log request.
struct logRecord {
  std::string logs, status, error, errorCode;
  template <class V>
  void fields(V& v) {
    v("logs", logs, "the recorded output");
    v("status", status, "status of the build or release");
    v("error", error, "why it failed, when it did");
    v("error_code", errorCode, "machine-readable failure code, when there is one");
  }
};

struct serviceVolume {
  std::string id, mountPath, kind;
  int64_t sizeGB = 0;
  template <class V>
  void fields(V& v) {
    v("id", id, "volume id");
    v("mount_path", mountPath, "where the volume is mounted in the container");
    v("kind", kind, "volume kind");
    v("size_gb", sizeGB, "size in GB");
  }
};

struct volumeEntry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  template <class V>
  void fields(V& v) {
    v("name", name, "entry name");
    v("is_dir", isDir, "the entry is a directory");
    v("size", size, "size in bytes");
  }
};

struct volumeListing {
  std::string path;
  bool writable = false;
  std::vector<volumeEntry> files;
  template <class V>
  void fields(V& v) {
    v("path", path, "the directory listed");
    v("writable", writable, "the volume can be written");
    v("files", files, "the directory's entries");
  }
};

}  // namespace tolvane
