#include "tolvane/agent/config_writers.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "core/json.h"
#include "core/nofollow_path.h"
#include "core/term.h"

namespace tolvane {

using nlohmann::json;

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

JSONEncodeOptions compact() {
  return JSONEncodeOptions{true, ""};
}

// Writes obj (an object, or nothing for an empty one) with the value at path set to the
// encoded text, in its place among the members in ascending order; on the way, a member
// that is not an object is replaced by one.
void writeSetting(JSONWriter& w, const json* obj, std::span<const std::string> path,
                  std::string_view encoded) {
  const std::string& name = path.front();
  bool placed = false;
  const auto place = [&](const json* current) {
    w.key(name);
    if (path.size() == 1) {
      w.raw(encoded);
    } else {
      writeSetting(w, current != nullptr && current->is_object() ? current : nullptr,
                   path.subspan(1), encoded);
    }
    placed = true;
  };
  w.beginObject();
  if (obj != nullptr) {
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      if (!placed && name < it.key())
        place(nullptr);
      if (it.key() == name) {
        place(&it.value());
        continue;
      }
      w.key(it.key()).value(it.value());
    }
  }
  if (!placed)
    place(nullptr);
  w.endObject();
}

Status writeWithSetting(const std::string& path, const json& cfg,
                        std::initializer_list<std::string> at, std::string_view encoded) {
  JSONWriter w;
  writeSetting(w, &cfg, std::span<const std::string>(at.begin(), at.size()), encoded);
  return replaceNoFollow(inProject(path), w.take() + "\n", 0644);
}

}  // namespace

Result<json> readJSONConfig(const std::string& path) {
  TRY_ASSIGN(std::optional<std::string> text, readIfExists(path));
  if (!text || trimSpace(*text).empty())
    return json::object();
  auto invalid = [&](const Error& cause) {
    return fail(Error::wrap(path + " already exists and isn't valid JSON: ", cause));
  };
  auto decoded = decodeJSON(*text);
  if (!decoded)
    return invalid(decoded.error());
  if (decoded->is_null())  // json.Unmarshal leaves the map empty
    return json::object();
  if (!decoded->is_object()) {
    return invalid(Error(std::string("json: cannot unmarshal ") + goKind(*decoded) +
                         " into Go value of type map[string]interface {}"));
  }
  return std::move(*decoded);
}

Status upsertJSONConfig(const std::string& path, const std::string& member,
                        std::string_view value) {
  TRY_ASSIGN(json cfg, readJSONConfig(path));
  return writeWithSetting(path, cfg, {member, "tolvane"}, value);
}

Status ensureJSONKey(const std::string& path, const std::string& member, std::string_view value) {
  TRY_ASSIGN(json cfg, readJSONConfig(path));
  if (cfg.contains(member))
    return {};
  return writeWithSetting(path, cfg, {member}, value);
}

MCPArgs mcpArgs(const std::vector<std::string>& serverFlags) {
  MCPArgs args = {"mcp"};
  args.insert(args.end(), serverFlags.begin(), serverFlags.end());
  return args;
}

std::string tolvaneMCPEntry(const MCPArgs& args) {
  JSONWriter w(compact());
  w.beginObject().key("command").string("tolvane").key("args").beginArray();
  for (const auto& a : args)
    w.string(a);
  return w.endArray().endObject().take();
}

std::string vscodeServerEntry(const MCPArgs& args) {
  return encodeJSON(json{{"args", args}, {"command", "tolvane"}, {"type", "stdio"}}, compact());
}

std::string openCodeServerEntry(const MCPArgs& args) {
  json command = json::array({"tolvane"});
  for (const auto& a : args)
    command.push_back(a);
  return encodeJSON(json{{"command", std::move(command)}, {"enabled", true}, {"type", "local"}},
                    compact());
}

Status upsertMCPServers(const std::string& path, const MCPArgs& args) {
  return upsertJSONConfig(path, "mcpServers", tolvaneMCPEntry(args));
}

Status writeVSCodeConfig(const std::string& path, const MCPArgs& args) {
  return upsertJSONConfig(path, "servers", vscodeServerEntry(args));
}

Status writeOpenCodeConfig(const std::string& path, const MCPArgs& args) {
  TRY(upsertJSONConfig(path, "mcp", openCodeServerEntry(args)));
  return ensureJSONKey(path, "$schema", encodeJSONString(kOpenCodeSchemaURL));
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
