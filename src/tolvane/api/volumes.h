// A service's persistent volumes and the files on them, reached without entering the
// container. Transfers stream both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "tolvane/api/client.h"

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

// The service's volumes, as its detail (GET /api/services/{id}) lists them.
Result<std::vector<serviceVolume>> listVolumes(const Client& c, const std::string& serviceId);

// The entries of one directory of a volume.
Result<volumeListing> listVolumeFiles(const Client& c, const std::string& serviceId,
                                      const std::string& volumeId, const std::string& dir);
// Streams a file's bytes to sink, which is only called for a 2xx answer. Any other answer is
// an ApiError of its status: "download failed (HTTP N)".
Status downloadVolumeFile(const Client& c, const std::string& serviceId,
                          const std::string& volumeId, const std::string& path,
                          std::function<Status(const char*, size_t)> sink);
// Uploads a file named name into the directory dir of a volume, streamed from file.
Status uploadVolumeFile(const Client& c, const std::string& serviceId, const std::string& volumeId,
                        const std::string& dir, const std::string& name, ByteSource file);

}  // namespace tolvane
