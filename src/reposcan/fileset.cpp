#include "reposcan/fileset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace reposcan {

namespace {

struct Entry {
  std::string name;
  bool isDir = false;
};

// Lists one directory, sorted by name. A directory that cannot be opened gives nullopt;
// entries whose type cannot be told are left out. `noFollow` refuses a link in place of the
// directory itself, so a walk never leaves the tree through a swapped-in link.
std::optional<std::vector<Entry>> readDirEntries(const std::string& path, bool noFollow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0)
    return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<Entry> entries;
  while (const dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..")
      continue;
    Entry e{std::string(name), false};
    if (d->d_type == DT_DIR) {
      e.isDir = true;
    } else if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      e.isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::string joinRel(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real)
    return std::nullopt;
  return std::string(real.get());
}

}  // namespace

bool isSkippedDir(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kSkipped = {".git", "node_modules", "vendor",
                                                               ".tolvane", ".ostrel"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

dirFileSet::dirFileSet(std::string root) : root_(root.empty() ? "." : std::move(root)) {
  realRoot_ = canonical(root_).value_or("");
}

std::optional<std::string> dirFileSet::resolveInside(std::string_view name) const {
  if (realRoot_.empty() || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string path = root_;
  if (!name.empty())
    path += "/" + std::string(name);
  auto real = canonical(path);
  if (!real)
    return std::nullopt;
  if (*real == realRoot_)
    return real;
  std::string prefix = realRoot_ == "/" ? realRoot_ : realRoot_ + "/";
  if (real->compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  return real;
}

bool dirFileSet::HasFile(std::string_view name) const {
  auto path = resolveInside(name);
  struct stat st;
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> dirFileSet::ReadFile(std::string_view name, std::size_t limit) const {
  auto path = resolveInside(name);
  if (!path)
    return std::nullopt;
  // Check the type before opening: opening a device or a pipe can block or have effects.
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
    return std::nullopt;
  }
  // The reported size only sizes the buffer: a file that grows while read still stops at
  // the limit, and one that reports 0 (procfs and the like) is read up to it.
  std::size_t want = std::min(limit, kMaxFileBytes);
  std::string out;
  out.resize(std::min<std::size_t>(want, static_cast<std::size_t>(st.st_size)));
  std::size_t got = 0;
  while (got < want) {
    if (got == out.size())
      out.resize(std::min(want, std::max<std::size_t>(out.size() * 2, 4096)));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void dirFileSet::Walk(const std::function<bool(const std::string& name)>& visit) const {
  struct Frame {
    std::string rel;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  // An explicit stack: a deeply nested tree costs memory, never the call stack.
  std::vector<Frame> stack;
  auto top = readDirEntries(root_, /*noFollow=*/false);
  if (!top)
    return;
  stack.push_back(Frame{"", std::move(*top)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    Entry& e = f.entries[f.next++];
    std::string rel = joinRel(f.rel, e.name);
    if (!e.isDir) {
      if (!visit(rel))
        return;
      continue;
    }
    if (isSkippedDir(e.name))
      continue;
    auto sub = readDirEntries(root_ + "/" + rel, /*noFollow=*/true);
    if (!sub)
      continue;
    stack.push_back(Frame{std::move(rel), std::move(*sub)});  // invalidates `f` and `e`
  }
}

std::vector<std::string> dirFileSet::ListFiles(std::string_view dir) const {
  std::vector<std::string> out;
  std::string rel(dir);
  if (!rel.empty() && !resolveInside(rel))
    return out;
  auto entries = readDirEntries(rel.empty() ? root_ : root_ + "/" + rel, !rel.empty());
  if (!entries)
    return out;
  for (auto& e : *entries) {
    if (!e.isDir)
      out.push_back(joinRel(rel, e.name));
  }
  return out;
}

}  // namespace reposcan
