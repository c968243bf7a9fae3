#include "tolvane/agent/config_writers.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/json.h"
#include "core/nofollow_path.h"
#include "core/term.h"

namespace tolvane {

using ojson = nlohmann::ordered_json;

const char* const kOpenCodeSchemaURL = "https://opencode.ai/config.json";

namespace {

// Agent configuration files are small; one this large is not one.
constexpr size_t kMaxAgentConfigSize = 8 << 20;

// The paths are the project's, relative to the working directory: no link on the way is
// followed.
NoFollowPath inProject(const std::string& path) {
  return NoFollowPath{".", path};
}

Result<std::optional<std::string>> readIfExists(const std::string& path) {
  return readNoFollow(inProject(path), kMaxAgentConfigSize);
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
  return replaceNoFollow(inProject(path), encodeJSON(obj) + "\n", 0644);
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

MCPArgs mcpArgs(const std::vector<std::string>& serverFlags) {
  MCPArgs args = {"mcp"};
  args.insert(args.end(), serverFlags.begin(), serverFlags.end());
  return args;
}

ojson tolvaneMCPEntry(const MCPArgs& args) {
  ojson e = ojson::object();
  e["command"] = "tolvane";
  e["args"] = args;
  return e;
}

ojson vscodeServerEntry(const MCPArgs& args) {
  ojson e = ojson::object();
  e["args"] = args;
  e["command"] = "tolvane";
  e["type"] = "stdio";
  return e;
}

ojson openCodeServerEntry(const MCPArgs& args) {
  ojson command = ojson::array({"tolvane"});
  for (const auto& a : args)
    command.push_back(a);
  ojson e = ojson::object();
  e["command"] = std::move(command);
  e["enabled"] = true;
  e["type"] = "local";
  return e;
}

Status upsertMCPServers(const std::string& path, const MCPArgs& args) {
  return upsertJSONConfig(path, "mcpServers", tolvaneMCPEntry(args));
}

Status writeVSCodeConfig(const std::string& path, const MCPArgs& args) {
  return upsertJSONConfig(path, "servers", vscodeServerEntry(args));
}

Status writeOpenCodeConfig(const std::string& path, const MCPArgs& args) {
  TRY(upsertJSONConfig(path, "mcp", openCodeServerEntry(args)));
  return ensureJSONKey(path, "$schema", kOpenCodeSchemaURL);
}

std::string codexTable(const MCPArgs& args) {
  // The arguments are flag words and group names: a JSON string is a TOML basic string.
  std::string list;
  for (const auto& a : args)
    list += (list.empty() ? "" : ", ") + encodeJSONString(a);
  return "[mcp_servers.tolvane]\ncommand = \"tolvane\"\nargs = [" + list + "]\n";
}

Status writeCodexTOML(const std::string& path, const MCPArgs& args) {
  TRY_ASSIGN(std::optional<std::string> existing, readIfExists(path));
  std::string text = existing.value_or("");
  // A table that is there already is the user's: it is never changed.
  if (tomlHasTable(text, "mcp_servers.tolvane"))
    return {};
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  if (!text.empty())
    text += '\n';
  text += codexTable(args);
  return replaceNoFollow(inProject(path), text, 0644);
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
