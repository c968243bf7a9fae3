#include "tolvane/agent/config_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "tolvane/core/atomic_file.h"
#include "tolvane/core/json.h"
#include "tolvane/core/term.h"

namespace tolvane {

using ojson = nlohmann::ordered_json;

const char* const kOpenCodeSchemaURL = "https://opencode.ai/config.json";
const char* const kCodexTable = "[mcp_servers.tolvane]\ncommand = \"tolvane\"\nargs = [\"mcp\"]\n";

namespace {

// The whole file, or nullopt when it does not exist. Configuration files are small.
Result<std::optional<std::string>> readIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::optional<std::string>();
    return fail(pathError("open", path, errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status makeParent(const std::string& path) {
  const std::string dir = parentDir(path);
  if (dir == "." || dir == "/")
    return {};
  return mkdirAll(dir, 0755);
}

// Go's words for the kind of a JSON value that cannot become an object.
const char* goKind(const nlohmann::json& v) {
  if (v.is_array())
    return "array";
  if (v.is_string())
    return "string";
  if (v.is_boolean())
    return "bool";
  return "number";
}

// Sets key in an object whose members are in ascending order, keeping that order.
void setSorted(ojson& obj, const std::string& key, const ojson& value) {
  if (auto it = obj.find(key); it != obj.end()) {
    *it = value;
    return;
  }
  ojson out = ojson::object();
  bool placed = false;
  for (auto& [k, v] : obj.items()) {
    if (!placed && key < k) {
      out[key] = value;
      placed = true;
    }
    out[k] = v;
  }
  if (!placed)
    out[key] = value;
  obj = std::move(out);
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view content, unsigned newMode) {
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  mode_t mode = static_cast<mode_t>(newMode);
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  return writeFileAtomic(target, content, mode);
}

Result<ojson> readJSONConfig(const std::string& path) {
  TRY_ASSIGN(std::optional<std::string> text, readIfExists(path));
  if (!text || trimSpace(*text).empty())
    return ojson::object();
  auto invalid = [&](const Error& cause) {
    return fail(Error::wrap(path + " already exists and isn't valid JSON: ", cause));
  };
  auto decoded = decodeJSON(*text);
  if (!decoded)
    return invalid(decoded.error());
  if (decoded->is_null())  // json.Unmarshal leaves the map empty
    return ojson::object();
  if (!decoded->is_object()) {
    return invalid(Error(std::string("json: cannot unmarshal ") + goKind(*decoded) +
                         " into Go value of type map[string]interface {}"));
  }
  // nlohmann::json keeps members sorted; the ordered copy starts out in that order.
  return ojson(*decoded);
}

Status writeJSONConfig(const std::string& path, const ojson& obj) {
  std::string content = encodeJSON(obj) + "\n";
  TRY(makeParent(path));
  return replaceFile(path, content, 0644);
}

Status upsertJSONConfig(const std::string& path, const std::string& member, const ojson& value) {
  TRY_ASSIGN(ojson cfg, readJSONConfig(path));
  ojson servers = ojson::object();
  if (auto it = cfg.find(member); it != cfg.end() && it->is_object())
    servers = *it;
  setSorted(servers, "tolvane", value);
  setSorted(cfg, member, servers);
  return writeJSONConfig(path, cfg);
}

Status ensureJSONKey(const std::string& path, const std::string& member, const ojson& value) {
  TRY_ASSIGN(ojson cfg, readJSONConfig(path));
  if (cfg.contains(member))
    return {};
  setSorted(cfg, member, value);
  return writeJSONConfig(path, cfg);
}

ojson tolvaneMCPEntry() {
  ojson e = ojson::object();
  e["command"] = "tolvane";
  e["args"] = ojson::array({"mcp"});
  return e;
}

ojson vscodeServerEntry() {
  ojson e = ojson::object();
  e["args"] = ojson::array({"mcp"});
  e["command"] = "tolvane";
  e["type"] = "stdio";
  return e;
}

ojson openCodeServerEntry() {
  ojson e = ojson::object();
  e["command"] = ojson::array({"tolvane", "mcp"});
  e["enabled"] = true;
  e["type"] = "local";
  return e;
}

Status upsertMCPServers(const std::string& path) {
  return upsertJSONConfig(path, "mcpServers", tolvaneMCPEntry());
}

Status writeVSCodeConfig(const std::string& path) {
  return upsertJSONConfig(path, "servers", vscodeServerEntry());
}

Status writeOpenCodeConfig(const std::string& path) {
  TRY(upsertJSONConfig(path, "mcp", openCodeServerEntry()));
  return ensureJSONKey(path, "$schema", kOpenCodeSchemaURL);
}

Status writeCodexTOML(const std::string& path) {
  TRY_ASSIGN(std::optional<std::string> existing, readIfExists(path));
  std::string text = existing.value_or("");
  // A table that is there already is the user's: it is never changed.
  if (tomlHasTable(text, "mcp_servers.tolvane"))
    return {};
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  if (!text.empty())
    text += '\n';
  text += kCodexTable;
  TRY(makeParent(path));
  return replaceFile(path, text, 0644);
}

bool tomlHasTable(std::string_view text, std::string_view table) {
  const std::string header = "[" + std::string(table) + "]";
  while (true) {
    size_t nl = text.find('\n');
    if (trimSpace(text.substr(0, nl)) == header)
      return true;
    if (nl == std::string_view::npos)
      return false;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace tolvane
