// Masking of likely credentials in what tools return, and a service's address on the
// project's private network.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "core/gofmt.h"
#include "core/term.h"
#include "tolvane/mcp/tools.h"

namespace tolvane::mcp {

const char* const kRedacted = "[redacted]";

const char* const kInternalAddressNote =
    "Other services in the same project reach this one at this host over the private network. "
    "Use it instead of the public URL for service-to-service calls: it stays inside the "
    "project, incurs no egress, and works for private services that have no public URL.";

namespace {

// Names that announce a credential, in the order they are tried.
constexpr std::string_view kPrivateMarkers[] = {
    "PASSWORD",   "PASSWD",      "SECRET", "TOKEN",        "CREDENTIAL",   "API_KEY",
    "ACCESS_KEY", "PRIVATE_KEY", "AUTH",   "DATABASE_URL", "DATABASE_URI", "CONNECTION_STRING",
};

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes a host name may hold unescaped: letters, digits, "-._~" and the sub-delimiters.
bool hostByte(unsigned char c) {
  return c < 0x80 && (isAlnum(static_cast<char>(c)) ||
                      std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
                          std::string_view::npos);
}

enum class Part { UserPassword, Host, Zone, Path, Fragment };

// Whether net/url's unescape accepts s in this part of a URL (the decoded text is not
// needed here, only whether the parse succeeds).
bool unescapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return false;
      const int v = std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16);
      // In a host, escapes may only stand for non-ASCII bytes (and %25 for a zone's "%");
      // in a zone, only for bytes a host could hold as they are (or a blank).
      if (part == Part::Host && v < 0x80 && s.substr(i, 3) != "%25")
        return false;
      if (part == Part::Zone && s.substr(i, 3) != "%25" && v != ' ' &&
          !hostByte(static_cast<unsigned char>(v)))
        return false;
      i += 2;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && static_cast<unsigned char>(c) < 0x80 &&
        !hostByte(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

bool validPort(std::string_view colonPort) {
  if (colonPort.empty())
    return true;
  if (colonPort[0] != ':')
    return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool parsesHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos)
      return false;
    if (!validPort(host.substr(close + 1)))
      return false;
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      return unescapes(host.substr(0, zone), Part::Host) &&
             unescapes(host.substr(zone, close - zone), Part::Zone) &&
             unescapes(host.substr(close), Part::Host);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon)))
      return false;
  }
  return unescapes(host, Part::Host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c))
      continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

// net/url.Parse, reduced to the question whether it succeeds with a non-nil User.
bool urlHasUserInfo(const std::string& raw) {
  std::string_view rest = raw;
  std::string_view fragment;
  bool hasFragment = false;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    hasFragment = true;
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return false;
  }
  if (rest == "*")
    return false;
  // The scheme: letters, then letters, digits, "+", "-" or "."; a leading ":" is an error.
  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0)
        break;
      continue;
    }
    if (c == ':') {
      if (i == 0)
        return false;  // missing protocol scheme
      scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty())
      return false;  // opaque: no user information
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return false;  // first path segment in URL cannot contain colon
  }
  bool user = false;
  if ((!scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    if (!parsesHost(at == std::string_view::npos ? authority : authority.substr(at + 1)))
      return false;
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!validUserinfo(info) || !unescapes(info, Part::UserPassword))
        return false;
      user = true;
    }
  }
  if (!unescapes(rest, Part::Path))
    return false;
  if (hasFragment && !unescapes(fragment, Part::Fragment))
    return false;
  return user;
}

bool isPrivateEnvVar(const std::string& key, const std::string& value) {
  std::string k = trimSpace(key);
  for (char& c : k)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view marker : kPrivateMarkers) {
    if (k.find(marker) != std::string::npos)
      return true;
  }
  return urlHasUserInfo(value);
}

std::map<std::string, std::string> redactEnvValues(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env)
    out.emplace(k, isPrivateEnvVar(k, v) ? kRedacted : v);
  return out;
}

std::optional<internalAddress> buildInternalAddress(const std::string& host, int64_t port,
                                                    const std::vector<std::string>& peers) {
  const std::string h = trimSpace(host);
  if (h.empty())
    return std::nullopt;
  internalAddress a;
  a.host = h;
  a.port = port;
  a.peers = peers;
  if (port > 0)
    a.url = "http://" + h + ":" + std::to_string(port);
  a.note = kInternalAddressNote;
  return a;
}

}  // namespace tolvane::mcp
