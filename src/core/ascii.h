// ASCII helpers. Case for names, keys and words the program compares: protocol words, header names,
// add-on kinds; bytes outside ASCII are left as they are, whatever the locale.
#pragma once

#include <string>

namespace tolvane {

inline std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The value of a hexadecimal digit, or -1 for any other byte.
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
