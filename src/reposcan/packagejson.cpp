#include "reposcan/packagejson.h"

#include <cstdint>
#include <vector>

#include "core/json_depth.h"
#include "core/utf8.h"

namespace reposcan {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<PackageJSON> document() {
    PackageJSON pkg;
    skipSpace();
    if (literal("null"))
      return finish() ? std::optional(pkg) : std::nullopt;
    if (!consume('{'))
      return std::nullopt;
    skipSpace();
    if (!consume('}')) {
      for (;;) {
        std::string key;
        skipSpace();
        if (!string(&key))
          return std::nullopt;
        skipSpace();
        if (!consume(':'))
          return std::nullopt;
        skipSpace();
        std::map<std::string, std::string>* target = nullptr;
        if (key == "scripts")
          target = &pkg.scripts;
        if (key == "dependencies")
          target = &pkg.dependencies;
        if (key == "devDependencies")
          target = &pkg.devDependencies;
        if (!(target ? stringMap(*target) : skipValue(1)))
          return std::nullopt;
        skipSpace();
        if (consume('}'))
          break;
        if (!consume(','))
          return std::nullopt;
      }
    }
    return finish() ? std::optional(pkg) : std::nullopt;
  }

 private:
  bool finish() {
    skipSpace();
    return i_ == s_.size();
  }

  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool consume(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word)
      return false;
    i_ += word.size();
    return true;
  }

  // An object of strings merges into `out` (later duplicates win); null clears it.
  bool stringMap(std::map<std::string, std::string>& out) {
    if (literal("null")) {
      out.clear();
      return true;
    }
    if (!consume('{'))
      return false;
    skipSpace();
    if (consume('}'))
      return true;
    for (;;) {
      std::string key, value;
      skipSpace();
      if (!string(&key))
        return false;
      skipSpace();
      if (!consume(':'))
        return false;
      skipSpace();
      if (!literal("null") && !string(&value))
        return false;
      out[std::move(key)] = std::move(value);
      skipSpace();
      if (consume('}'))
        return true;
      if (!consume(','))
        return false;
    }
  }

  bool hex4(uint32_t* r) {
    if (s_.size() - i_ < 4)
      return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    i_ += 4;
    *r = v;
    return true;
  }

  // A string literal; decoded into `out` unless it is null.
  bool string(std::string* out) {
    if (!consume('"'))
      return false;
    for (;;) {
      if (i_ >= s_.size())
        return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20)
        return false;
      if (c == '\\') {
        if (++i_ >= s_.size())
          return false;
        char e = s_[i_++];
        uint32_t r = 0;
        switch (e) {
          case '"':
            r = '"';
            break;
          case '\\':
            r = '\\';
            break;
          case '/':
            r = '/';
            break;
          case 'b':
            r = '\b';
            break;
          case 'f':
            r = '\f';
            break;
          case 'n':
            r = '\n';
            break;
          case 'r':
            r = '\r';
            break;
          case 't':
            r = '\t';
            break;
          case 'u':
            if (!hex4(&r))
              return false;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs with an escaped low one; alone it is U+FFFD.
              uint32_t lo = 0;
              std::size_t save = i_;
              if (literal("\\u") && hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                i_ = save;
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            break;
          default:
            return false;
        }
        if (out)
          tolvane::utf8::append(*out, r);
        continue;
      }
      char32_t rune = 0;
      std::size_t n = tolvane::utf8::decode(s_, i_, &rune);
      if (rune == tolvane::utf8::kRuneError && n == 1) {
        if (out)
          tolvane::utf8::append(*out, tolvane::utf8::kRuneError);
        ++i_;
      } else {
        if (out)
          out->append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  bool number() {
    std::size_t start = i_;
    consume('-');
    auto digits = [&] {
      std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
        ++i_;
      return i_ > from;
    };
    if (consume('0')) {
    } else if (!digits()) {
      return false;
    }
    if (consume('.') && !digits())
      return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!consume('+'))
        consume('-');
      if (!digits())
        return false;
    }
    return i_ > start;
  }

  // Skips any value without recursion: `open` holds the containers entered so far, inside
  // `around` others. Nesting deeper than the JSON decoder takes is refused as it refuses it.
  bool skipValue(std::size_t around) {
    std::vector<char> open;
    for (;;) {
      skipSpace();
      if (i_ >= s_.size())
        return false;
      char c = s_[i_];
      bool scalarDone = true;
      if (c == '{' || c == '[') {
        if (around + open.size() >= tolvane::kMaxJSONDepth)
          return false;
        open.push_back(c);
        ++i_;
        skipSpace();
        if (consume(c == '{' ? '}' : ']')) {
          open.pop_back();
        } else {
          if (c == '{') {
            if (!string(nullptr))
              return false;
            skipSpace();
            if (!consume(':'))
              return false;
          }
          scalarDone = false;  // a member value follows
        }
      } else if (c == '"') {
        if (!string(nullptr))
          return false;
      } else if (c == 't') {
        if (!literal("true"))
          return false;
      } else if (c == 'f') {
        if (!literal("false"))
          return false;
      } else if (c == 'n') {
        if (!literal("null"))
          return false;
      } else if (!number()) {
        return false;
      }
      if (!scalarDone)
        continue;
      // A value ended: close containers or move to the next element.
      for (;;) {
        if (open.empty())
          return true;
        skipSpace();
        char close = open.back() == '{' ? '}' : ']';
        if (consume(close)) {
          open.pop_back();
          continue;
        }
        if (!consume(','))
          return false;
        if (open.back() == '{') {
          skipSpace();
          if (!string(nullptr))
            return false;
          skipSpace();
          if (!consume(':'))
            return false;
        }
        break;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<PackageJSON> parsePackageJSON(std::string_view text) {
  return Reader(text).document();
}

std::optional<PackageJSON> readPackageJSON(const FileSet& fs) {
  auto text = fs.ReadFile("package.json");
  if (!text)
    return std::nullopt;
  return parsePackageJSON(*text);
}

}  // namespace reposcan
