#include "core/nofollow_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/atomic_file.h"
#include "core/small_file.h"
#include "core/term.h"

namespace tolvane {

namespace {

std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view c = rel.substr(0, slash);
    if (!c.empty() && c != ".")
      out.emplace_back(c);
    if (slash == std::string_view::npos)
      break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

tl::unexpected<Error> linkRefused(const std::string& link, const std::string& path) {
  if (link == path)
    return fail(link + " is a symbolic link; not writing through it");
  return fail(link + " is a symbolic link; not writing " + path + " through it");
}

bool ownLink(const NoFollowPath& p, const struct stat& st) {
  return p.followOwnLinks && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
}

// The open directory that holds the file, its path as shown ("." for the working
// directory) and the file's name in it.
struct Parent {
  UniqueFd dir;
  std::string shownDir;
  std::string leaf;
  bool missing = false;  // a directory on the way does not exist (only without create)
};

// Walks to the file's directory; with create, missing directories are made on the way,
// without it a missing one is reported as such.
Result<Parent> walk(const NoFollowPath& p, bool create) {
  const std::string path = p.shown();
  const std::vector<std::string> parts = components(p.rel);
  if (parts.empty())
    return fail(pathError("open", path, EINVAL));
  const std::string base = p.base.empty() ? "." : p.base;
  // What comes before a component in the texts: nothing below the working directory.
  const std::string prefix = base == "." ? "" : trimRight(base, '/') + "/";
  if (create && base != ".")
    TRY(mkdirAll(base, 0755));
  Parent out;
  Parent missing;
  missing.missing = true;
  out.dir = UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out.dir.get() < 0) {
    if (errno == ENOENT && !create)
      return missing;
    return fail(pathError("open", base, errno));
  }
  out.shownDir = base;
  std::string rel;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    rel = rel.empty() ? name : rel + "/" + name;
    const std::string shown = prefix + rel;
    const int at = out.dir.get();
    UniqueFd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT) {
      if (!create)
        return missing;
      if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(pathError("mkdir", shown, errno));
      next = UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (next.get() < 0) {
      const int err = errno;
      struct stat st;
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (!ownLink(p, st))
          return linkRefused(shown, path);
        next = UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0)
          return fail(pathError("open", shown, errno));
      } else if (err == ENOTDIR) {
        return fail(create ? pathError("mkdir", shown, ENOTDIR) : pathError("open", path, ENOTDIR));
      } else {
        return fail(pathError("open", shown, err));
      }
    }
    out.dir = std::move(next);
    out.shownDir = shown;
  }
  out.leaf = parts.back();
  return out;
}

}  // namespace

std::string NoFollowPath::shown() const {
  if (base.empty() || base == ".")
    return rel;
  return trimRight(base, '/') + "/" + rel;
}

Result<std::optional<std::string>> readNoFollow(const NoFollowPath& p, size_t maxBytes) {
  using Text = std::optional<std::string>;
  const std::string path = p.shown();
  TRY_ASSIGN(Parent parent, walk(p, false));
  if (parent.missing)
    return Text();
  struct stat st;
  if (::fstatat(parent.dir.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return Text();
    return fail(pathError("open", path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    if (!ownLink(p, st))
      return linkRefused(path, path);
    auto text = readSmallFile(path, maxBytes);
    if (!text) {
      if (const FileErrno* e = text.error().as<FileErrno>(); e != nullptr && e->code == ENOENT)
        return Text();
      return fail(text.error());
    }
    return Text(std::move(*text));
  }
  TRY_ASSIGN(std::string text, readSmallFileAt(parent.dir.get(), parent.leaf, path, maxBytes));
  return Text(std::move(text));
}

Status replaceNoFollow(const NoFollowPath& p, std::string_view content, mode_t newMode) {
  const std::string path = p.shown();
  TRY_ASSIGN(Parent parent, walk(p, true));
  const int dir = parent.dir.get();
  const char* leaf = parent.leaf.c_str();
  mode_t mode = newMode;
  struct stat st;
  if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (!ownLink(p, st))
        return linkRefused(path, path);
      // The user's own link keeps pointing where it did: the file it names is replaced.
      char* real = ::realpath(path.c_str(), nullptr);
      if (real == nullptr)
        return fail(path + " is a symbolic link to a missing file; not writing through it");
      std::string target = real;
      std::free(real);
      const size_t slash = target.rfind('/');
      return replaceNoFollow({slash == 0 ? "/" : target.substr(0, slash), target.substr(slash + 1)},
                             content, newMode);
    }
    if (!S_ISREG(st.st_mode))
      return fail(path + " is not a regular file; not replacing it");
    // Renaming over it would succeed in a writable directory, but its owner said otherwise.
    if ((st.st_mode & 0222) == 0 || ::faccessat(dir, leaf, W_OK, AT_EACCESS) != 0)
      return fail(path + " is read-only; not replacing it");
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return fail(pathError("stat", path, errno));
  }
  TRY_ASSIGN(AtomicFile f, AtomicFile::createIn(dir, parent.shownDir, parent.leaf, mode));
  TRY(f.write(content));
  return f.commit();
}

}  // namespace tolvane
