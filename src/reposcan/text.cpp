#include "reposcan/text.h"

#include <array>

namespace reposcan {

namespace {

// The non-ASCII white space characters, UTF-8 encoded.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character that `s` starts with (atEnd false) or ends with
// (atEnd true), or 0.
std::size_t spaceLen(std::string_view s, bool atEnd) {
  if (s.empty())
    return 0;
  if (asciiSpace(atEnd ? s.back() : s.front()))
    return 1;
  auto matches = [&](std::string_view w) { return atEnd ? s.ends_with(w) : s.starts_with(w); };
  for (auto w : kWideSpaces) {
    if (matches(w))
      return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceLen(s, false))
    s.remove_prefix(n);
  while (std::size_t n = spaceLen(s, true))
    s.remove_suffix(n);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view extFromLastDot(std::string_view path) {
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(dot);
}

}  // namespace reposcan
