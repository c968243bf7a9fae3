// For harnesses whose parser takes a path: a private temporary directory, made at start and
// removed at exit, and a writer that puts the fuzzed bytes into a file there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace tolvane_fuzz {

inline std::string& scratchDirStorage() {
  static std::string dir;
  return dir;
}

// Called from LLVMFuzzerInitialize; later calls return the same directory.
inline const std::string& makeScratchDir() {
  std::string& dir = scratchDirStorage();
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr, tmpl);
    dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchDirStorage(), ec);
    });
  }
  return dir;
}

inline void writeScratchFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, path);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    FUZZ_CHECK(n > 0, path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace tolvane_fuzz
