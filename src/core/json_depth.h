// How deeply arrays and objects may nest in JSON that comes from outside (tool-server
// lines, API answers, files beside us). Every reader refuses a deeper value before anything
// recursive walks it, so copies, dumps and encoders stay far from the stack's end. Real
// inputs nest a handful of levels; 512 leaves room for any of them. Kept apart from json.h
// so the source-tree scanners, which stand on nothing of the client, share the bound.
#pragma once

#include <cstddef>

namespace tolvane {

inline constexpr std::size_t kMaxJSONDepth = 512;

}  // namespace tolvane
