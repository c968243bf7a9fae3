// UTF-8 decoding with Go's rules (utf8.DecodeRuneInString): shortest forms only, no
// surrogates, nothing above U+10FFFF; an invalid byte decodes as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i]; returns its width (1 for an invalid byte, which yields
// kRuneError). Requires i < s.size().
inline size_t decode(std::string_view s, size_t i, char32_t* r) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *r = c0;
    return 1;
  }
  *r = kRuneError;
  const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left < 2 || !cont(b(1)))
      return 1;
    *r = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 3)
      return 1;
    const unsigned char c1 = b(1);
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(b(2)))
      return 1;
    *r = (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 4)
      return 1;
    const unsigned char c1 = b(1);
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(b(2)) || !cont(b(3)))
      return 1;
    *r = (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
         (b(3) & 0x3F);
    return 4;
  }
  return 1;
}

// Appends the UTF-8 form of r (invalid runes and surrogates become U+FFFD).
inline void append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
    r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace tolvane::utf8
