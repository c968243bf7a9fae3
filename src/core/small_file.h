// Files that people and other programs keep beside us (settings, ignore lists, directory
// links, agent configuration) are read through here. Such a file may be anything a cloned
// repository or a careless script put there: a FIFO that never delivers, a link to
// /dev/urandom that never ends. It is opened without blocking, accepted only when it is a
// regular file, and refused past a size no such file reaches.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

#include "core/error.h"

namespace tolvane {

// Owns an open descriptor and closes it once.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The errno behind a failed open or read, for callers that treat "missing" apart
// (ENOENT); refusals of this reader (not a regular file, too large) carry 0.
struct FileErrno {
  int code = 0;
};

// The whole content of a regular file of at most maxBytes bytes. Errors read as Go's
// os.ReadFile does ("open PATH: no such file or directory", "read PATH: is a directory");
// the refusals read "read PATH: not a regular file" and "read PATH: larger than N bytes".
Result<std::string> readSmallFile(const std::string& path, size_t maxBytes);

// The same for the entry name of the open directory dirFd, which is not followed when it is
// a symbolic link (the open fails with ELOOP); texts name the file as shown.
Result<std::string> readSmallFileAt(int dirFd, const std::string& name, const std::string& shown,
                                    size_t maxBytes);

}  // namespace tolvane
