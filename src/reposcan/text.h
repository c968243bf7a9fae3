// Small text helpers shared by the scanners.
#pragma once

#include <string>
#include <string_view>

namespace reposcan {

// Removes leading and trailing white space as Unicode defines it (ASCII space, \t \n \v \f
// \r, U+0085, U+00A0 and the other White_Space characters), in UTF-8.
std::string_view trimSpace(std::string_view s);

// ASCII lower-casing; other bytes are kept.
std::string asciiLower(std::string_view s);

// The text from the last "." of `path` (slashes included), or empty when there is none.
std::string_view extFromLastDot(std::string_view path);

}  // namespace reposcan
