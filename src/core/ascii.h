// ASCII helpers. Case for names, keys and words the program compares: protocol words, header names,
// add-on kinds; bytes outside ASCII are left as they are, whatever the locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

inline std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Equal but for ASCII case: header names, host names.
inline bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

// The value of a hexadecimal digit, or -1 for any other byte.
inline bool asciiIsDigit(char c) {
  return c >= '0' && c <= '9';
}

inline int asciiHexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace tolvane
