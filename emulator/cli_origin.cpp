// The release download origin under /cli: the files of a directory laid out by
// scripts/release.sh (latest/version.txt, latest/<asset>, latest/checksums.txt), streamed
// from disk. Nothing outside that directory can be reached: no dot segments, no hidden
// files, and no symbolic link that leads out of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "areas.h"

namespace emulator {

namespace {

bool safeSegment(const std::string& s) {
  return !s.empty() && s[0] != '.' && s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Closes the file once the answer has been sent.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0)
      ::close(fd);
  }
};

void serveFile(const std::string& root, const std::vector<std::string>& segments, Call& c) {
  std::string path = root;
  for (const auto& s : segments) {
    if (!safeSegment(s)) {
      replyError(c.res, 404, "not found");
      return;
    }
    path += "/" + s;
  }
  const std::string realRoot = realPath(root);
  const std::string real = realPath(path);
  if (realRoot.empty() || real.rfind(realRoot + "/", 0) != 0) {
    replyError(c.res, 404, "not found");
    return;
  }
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    replyError(c.res, 404, "not found");
    return;
  }
  const char* type =
      endsWith(real, ".txt") ? "text/plain; charset=utf-8" : "application/octet-stream";
  c.res.status = 200;
  c.res.setContentProvider(static_cast<size_t>(st.st_size), type,
                           [file](size_t offset, size_t length, const ChunkReceiver& write) {
                             char buf[64 * 1024];
                             size_t n = length < sizeof buf ? length : sizeof buf;
                             ssize_t got = ::pread(file->fd, buf, n, static_cast<off_t>(offset));
                             if (got <= 0)
                               return false;
                             return write(buf, static_cast<size_t>(got));
                           });
}

}  // namespace

void registerCLIOriginRoutes(Router& r, const std::string& releases_dir) {
  // A few levels are enough for latest/<file> and versioned directories beside it.
  r.add("GET", "/cli/{a}", Access::Public,
        [releases_dir](Call& c) { serveFile(releases_dir, {c.param("a")}, c); });
  r.add("GET", "/cli/{a}/{b}", Access::Public, [releases_dir](Call& c) {
    serveFile(releases_dir, {c.param("a"), c.param("b")}, c);
  });
  r.add("GET", "/cli/{a}/{b}/{c}", Access::Public, [releases_dir](Call& c) {
    serveFile(releases_dir, {c.param("a"), c.param("b"), c.param("c")}, c);
  });
}

}  // namespace emulator
