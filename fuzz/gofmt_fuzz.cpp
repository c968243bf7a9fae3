// Go-compatible text against its invariants: %q quoting reads back as the same bytes (with
// a strconv.Unquote written here), URL escaping round-trips through unescaping, and
// durations print as text that parses back to the same count of nanoseconds (with a
// time.ParseDuration written here). The input is the text to quote and escape; as a number
// (parseGoInt), or else as its first eight bytes, it is also the duration.
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/gofmt.h"
#include "fuzz_check.h"

namespace {

using tolvane::goQuote;

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// One UTF-8 rune at s[i]: its length, or 0 when the bytes there are not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, char32_t* r) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t n = c < 0x80           ? 1
                   : (c >> 5) == 0x6  ? 2
                   : (c >> 4) == 0xe  ? 3
                   : (c >> 3) == 0x1e ? 4
                                      : 0;
  if (n == 0 || i + n > s.size())
    return 0;
  char32_t v = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2)
      return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < least[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
    return 0;
  *r = v;
  return n;
}

// strconv.Unquote of a double-quoted literal, for the escapes %q writes. Every rune left
// unescaped must be printable.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"')
    return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  size_t i = 0;
  auto hex = [&](size_t digits, uint32_t* v) {
    if (i + digits > q.size())
      return false;
    *v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const int h = hexValue(q[i + k]);
      if (h < 0)
        return false;
      *v = *v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    return true;
  };
  while (i < q.size()) {
    const char c = q[i];
    if (c == '"')
      return std::nullopt;
    if (c != '\\') {
      char32_t r;
      const size_t n = decodeRune(q, i, &r);
      if (n == 0 || !tolvane::goIsPrint(r))
        return std::nullopt;
      out.append(q.substr(i, n));
      i += n;
      continue;
    }
    if (++i >= q.size())
      return std::nullopt;
    const char e = q[i++];
    uint32_t v = 0;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
        if (!hex(2, &v))
          return std::nullopt;
        out += static_cast<char>(v);
        break;
      case 'u':
      case 'U':
        if (!hex(e == 'u' ? 4 : 8, &v) || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
          return std::nullopt;
        appendUTF8(out, v);
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// url.QueryUnescape (plus as space) or url.PathUnescape.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size())
        return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void checkEscaped(const std::string& e, std::string_view also) {
  for (size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < e.size(), e);
      for (char h : {e[i + 1], e[i + 2]})
        FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'), e);
      i += 2;
    } else {
      FUZZ_CHECK(unreserved(c) || also.find(c) != std::string_view::npos, e);
    }
  }
}

// time.ParseDuration for what Duration.String writes.
std::optional<int64_t> parseDuration(std::string_view s) {
  if (s == "0s")
    return 0;
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (s.empty())
    return std::nullopt;
  __int128 total = 0;
  while (!s.empty()) {
    __int128 whole = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      whole = whole * 10 + (s[i++] - '0');
    if (i == 0)
      return std::nullopt;
    std::string frac;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        frac += s[i++];
      if (frac.empty())
        return std::nullopt;
    }
    s.remove_prefix(i);
    int64_t unit = 0;
    for (auto [name, ns] : {std::pair<std::string_view, int64_t>{"ns", 1},
                            {"\xc2\xb5s", 1000},
                            {"ms", 1000000},
                            {"s", 1000000000},
                            {"m", 60000000000},
                            {"h", 3600000000000}}) {
      // "m" must not take the "m" of "ms".
      if (s.starts_with(name) && !(name == "m" && s.starts_with("ms"))) {
        unit = ns;
        s.remove_prefix(name.size());
        break;
      }
    }
    if (unit == 0)
      return std::nullopt;
    total += whole * unit;
    __int128 scale = unit;
    for (char d : frac) {
      if (scale % 10 != 0)
        return std::nullopt;  // more digits than the unit has nanoseconds
      scale /= 10;
      total += (d - '0') * scale;
    }
  }
  if (neg)
    total = -total;
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return static_cast<int64_t>(total);
}

void checkDuration(int64_t ns) {
  const std::string text = tolvane::goDuration(ns);
  auto back = parseDuration(text);
  FUZZ_CHECK(back.has_value(), text);
  FUZZ_CHECK(*back == ns, text + " for " + std::to_string(ns));

  const std::string rounded = tolvane::goDurationSeconds(ns);
  auto r = parseDuration(rounded);
  FUZZ_CHECK(r.has_value(), rounded);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (*r != kMax && *r != kMin) {
    FUZZ_CHECK(*r % 1000000000 == 0, rounded);
    const __int128 diff = static_cast<__int128>(*r) - ns;
    FUZZ_CHECK(diff <= 500000000 && diff >= -500000000, rounded + " for " + std::to_string(ns));
  }

  const std::string human = tolvane::fmtDur(std::chrono::nanoseconds(ns));
  FUZZ_CHECK(!human.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tolvane_fuzz::asText(data, size);

  const std::string q = goQuote(text);
  auto unq = unquote(q);
  FUZZ_CHECK(unq.has_value(), q);
  FUZZ_CHECK(*unq == text, q);

  const std::string qe = tolvane::queryEscape(text);
  checkEscaped(qe, "+");
  auto qu = unescape(qe, true);
  FUZZ_CHECK(qu && *qu == text, qe);
  const std::string pe = tolvane::pathEscape(text);
  checkEscaped(pe, "$&+:=@");
  auto pu = unescape(pe, false);
  FUZZ_CHECK(pu && *pu == text, pe);

  // The text's lines as keys and values, alternately: the encoding splits back into them.
  std::map<std::string, std::vector<std::string>> values;
  {
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
      const size_t nl = text.find('\n', start);
      lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
      if (nl == std::string_view::npos)
        break;
      start = nl + 1;
    }
    for (size_t i = 0; i + 1 < lines.size(); i += 2)
      values[lines[i]].push_back(lines[i + 1]);
  }
  const std::string encoded = tolvane::valuesEncode(values);
  std::map<std::string, std::vector<std::string>> decoded;
  for (size_t start = 0; !encoded.empty();) {
    const size_t amp = encoded.find('&', start);
    const std::string pair = encoded.substr(start, amp == std::string::npos ? amp : amp - start);
    const size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string::npos, encoded);
    auto k = unescape(pair.substr(0, eq), true);
    auto v = unescape(pair.substr(eq + 1), true);
    FUZZ_CHECK(k && v, encoded);
    decoded[*k].push_back(*v);
    if (amp == std::string::npos)
      break;
    start = amp + 1;
  }
  FUZZ_CHECK(decoded == values, encoded);

  int64_t n = 0;
  if (tolvane::parseGoInt(text, &n) == tolvane::ParseIntError::kNone) {
    int64_t again = 0;
    FUZZ_CHECK(tolvane::parseGoInt(std::to_string(n), &again) == tolvane::ParseIntError::kNone);
    FUZZ_CHECK(again == n, std::to_string(n));
    checkDuration(n);
  }
  if (size >= 8) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    checkDuration(raw);
  }
  // Spans between two instants: the first line and the rest.
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    const std::string span = tolvane::elapsed(text.substr(0, nl), text.substr(nl + 1));
    if (span != "-") {
      auto d = parseDuration(span);
      FUZZ_CHECK(d && *d >= 0, span);
    }
    int64_t unix = 0;
    (void)tolvane::parseRFC3339(text.substr(0, nl), &unix);
  }
  return 0;
}
