/*
 * Reads a whole file into memory, checking it first through its open descriptor. The checks reject
 * directories, anything that is not a regular file, and files whose reported size exceeds the
 * bound. The read loop then grows the buffer as needed and enforces the bound again, in case the
 * file grew meanwhile. Errors carry a FileErrno payload: the errno for failures from the system,
 * or 0 for refusals made by this code. Both entry points share one reader; one opens a path, the
 * other opens an entry relative to a directory descriptor.
 */
#include "core/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic_file.h"

namespace tolvane {

namespace {

tl::unexpected<Error> failErrno(const char* op, const std::string& path, int err) {
  return fail(Error::withPayload(pathError(op, path, err), FileErrno{err}));
}

tl::unexpected<Error> refuse(const std::string& path, const std::string& why) {
  return fail(Error::withPayload("read " + path + ": " + why, FileErrno{0}));
}

Result<std::string> readOpened(const UniqueFd& fd, const std::string& path, size_t maxBytes) {
  struct stat st;
  // fstat checks the descriptor that will be read, not whatever the path names by then.
  if (::fstat(fd.get(), &st) != 0)
    return failErrno("read", path, errno);
  // A directory is reported with EISDIR as a read error, so callers can test the code just as for
  // a system failure.
  if (S_ISDIR(st.st_mode))
    return failErrno("read", path, EISDIR);
  if (!S_ISREG(st.st_mode))
    return refuse(path, "not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > maxBytes)
    return refuse(path, "larger than " + std::to_string(maxBytes) + " bytes");
  std::string out;
  // Example with maxBytes 100 and a 10-byte file: the buffer starts at 10 bytes and the first read
  // fills it. Since 10 ≤ 100, the buffer grows to 4106. The next read returns 0, and the buffer is
  // cut back to 10.
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  // The size may change while we read: read until the end, never past the bound.
  for (;;) {
    if (have == out.size()) {
      // The buffer grows only while its filled size is within the bound. A file that grows past
      // the bound during the last chunk is caught after the loop.
      if (out.size() > maxBytes)
        return refuse(path, "larger than " + std::to_string(maxBytes) + " bytes");
      out.resize(out.size() + 4096);
    }
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR)
        continue;
      return failErrno("read", path, errno);
    }
    if (n == 0)
      break;
    have += static_cast<size_t>(n);
  }
  if (have > maxBytes)
    return refuse(path, "larger than " + std::to_string(maxBytes) + " bytes");
  out.resize(have);
  return out;
}

}  // namespace

Result<std::string> readSmallFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0)
    return failErrno("open", path, errno);
  // Non-regular files such as FIFOs are refused before any read, so the non-blocking flag only
  // matters for the open itself.
  return readOpened(fd, path, maxBytes);
}

Result<std::string> readSmallFileAt(int dirFd, const std::string& name, const std::string& shown,
                                    size_t maxBytes) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return failErrno("open", shown, errno);
  return readOpened(fd, shown, maxBytes);
}

}  // namespace tolvane
