#include "diagnose/request_url.h"

#include <optional>

#include "core/gofmt.h"

namespace diagnose {

namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a host character would need escaping, which a host may not have raw.
bool hostCharNeedsEscape(char c) {
  return !isAlnum(c) &&
         std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) == std::string_view::npos;
}

std::string escapeError(std::string_view s) {
  return "invalid URL escape " + tolvane::goQuote(s);
}

// Decodes %XX escapes; on a malformed one (or a character a host may not hold) returns
// the reason in *err instead.
std::string unescape(std::string_view s, Mode mode, std::optional<std::string>* err) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        *err = escapeError(s.substr(i, 3));
        return "";
      }
      std::string_view esc = s.substr(i, 3);
      // Only %25 may encode a byte below 0x80 that is not a printable host byte.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && esc != "%25") {
        *err = escapeError(esc);
        return "";
      }
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && hostCharNeedsEscape(static_cast<char>(v))) {
          *err = escapeError(esc);
          return "";
        }
      }
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        hostCharNeedsEscape(c)) {
      *err = "invalid character " + tolvane::goQuote(std::string_view(&c, 1)) + " in host name";
      return "";
    }
    out += c;
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty())
    return true;
  if (port[0] != ':')
    return false;
  for (char b : port.substr(1)) {
    if (b < '0' || b > '9')
      return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (!isAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

std::string parseHost(std::string_view host, std::optional<std::string>* err) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      *err = "missing ']' in host";
      return "";
    }
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      *err = "invalid port " + tolvane::goQuote(colonPort) + " after host";
      return "";
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      std::string a = unescape(host.substr(0, zone), Mode::kHost, err);
      if (*err)
        return "";
      std::string b = unescape(host.substr(zone, close - zone), Mode::kZone, err);
      if (*err)
        return "";
      std::string c = unescape(host.substr(close), Mode::kHost, err);
      if (*err)
        return "";
      return a + b + c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      *err = "invalid port " + tolvane::goQuote(colonPort) + " after host";
      return "";
    }
  }
  return unescape(host, Mode::kHost, err);
}

// The host of an authority, after checking its user information.
std::string parseAuthority(std::string_view authority, std::optional<std::string>* err) {
  size_t at = authority.rfind('@');
  std::string host =
      parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), err);
  if (*err || at == std::string_view::npos)
    return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    *err = "net/url: invalid userinfo";
    return "";
  }
  size_t colon = userinfo.find(':');
  unescape(userinfo.substr(0, colon), Mode::kUserPassword, err);
  if (!*err && colon != std::string_view::npos)
    unescape(userinfo.substr(colon + 1), Mode::kUserPassword, err);
  return *err ? "" : host;
}

// The host (escapes decoded, port kept) of a URL without its fragment.
std::string parseHostPart(std::string_view raw, std::optional<std::string>* err) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *err = "net/url: invalid control character in URL";
      return "";
    }
  }
  // The scheme: letters, then letters, digits, "+", "-" or "." up to a colon.
  std::string_view rest = raw;
  bool hasScheme = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0)
        break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *err = "missing protocol scheme";
        return "";
      }
      hasScheme = true;
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos)
    rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    if (hasScheme)
      return "";  // opaque: no host
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      *err = "first path segment in URL cannot contain colon";
      return "";
    }
  }
  std::string host;
  if ((hasScheme || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    host = parseAuthority(authority, err);
    if (*err)
      return "";
    rest = path;
  }
  unescape(rest, Mode::kPath, err);
  return *err ? "" : host;
}

}  // namespace

tolvane::Result<std::string> requestHostname(std::string_view rawURL) {
  size_t hash = rawURL.find('#');
  std::string_view u = rawURL.substr(0, hash);
  std::optional<std::string> err;
  std::string host = parseHostPart(u, &err);
  if (err)
    return tolvane::fail("parse " + tolvane::goQuote(u) + ": " + *err);
  if (hash != std::string_view::npos) {
    unescape(rawURL.substr(hash + 1), Mode::kFragment, &err);
    if (err)
      return tolvane::fail("parse " + tolvane::goQuote(rawURL) + ": " + *err);
  }
  // Hostname(): the port goes when it is one, then the brackets of an IPv6 literal.
  if (size_t colon = host.rfind(':');
      colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon)))
    host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace diagnose
