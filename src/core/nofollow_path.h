// Files written where someone else decides what each name on the path is. A cloned
// repository can hold a symbolic link where an agent host's configuration file belongs, or
// in place of the directory that holds it, pointing at a file of the user's outside the
// project; writing "into the project" would then replace that file. These paths are
// reached one directory at a time from an open descriptor, never passing a link, so the
// check and the write cannot be raced apart, and the write is a rename inside the
// directory that was checked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tolvane {

struct NoFollowPath {
  std::string base;  // opened as given: the working directory "." or the home directory
  std::string rel;   // below base, reached one component at a time
  // Whether a symbolic link below base that the user owns is followed. In the home
  // directory such links are usually the user's own (a dotfile manager's); a link owned by
  // anyone else is refused there too, and a link is never replaced by a file.
  bool followOwnLinks = false;

  // The path as messages name it: rel under ".", else base/rel.
  std::string shown() const;
};

// The file's content; nullopt when it or a directory on the way does not exist. A refused
// link reads "<link> is a symbolic link; not writing <path> through it" (the writers read
// first); the file must be a regular one of at most maxBytes (readSmallFile's texts).
Result<std::optional<std::string>> readNoFollow(const NoFollowPath& p, size_t maxBytes);

// Creates the missing directories (0755) and replaces the file whole: a new file gets
// newMode, an existing one keeps its permission bits. Refused, with the file unchanged: a
// link on the way, "<path> is read-only; not replacing it", and "<path> is not a regular
// file; not replacing it".
Status replaceNoFollow(const NoFollowPath& p, std::string_view content, mode_t newMode);

}  // namespace tolvane
