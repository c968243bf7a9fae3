// Records of a service's settings, variables, domains, builds, releases and volumes, as the
// platform answers them. The commands and the agent tools read the same descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.h"
#include "tolvane/api/builds.h"
#include "tolvane/api/domains.h"
#include "tolvane/api/variables.h"

namespace tolvane {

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
