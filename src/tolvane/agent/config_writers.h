// Writers of agent hosts' configuration files. The files belong to other programs, so each
// writer merges its one "tolvane" entry into what is there: a file that cannot be read as a
// JSON object is never overwritten, and every write replaces the file whole or not at all.
// Paths are relative to the working directory, the project, whose content may come from
// anyone: a symbolic link at the file or at a directory on the way is refused (the file it
// names stays as it is), and so is a read-only file (core/nofollow_path.h).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tolvane {

// The file's top-level object with the members of every object in ascending order; a
// missing or blank file gives an empty object. Anything else that is not a JSON object
// fails with "<path> already exists and isn't valid JSON: <cause>".
Result<nlohmann::ordered_json> readJSONConfig(const std::string& path);

// Two-space indentation, Go's escapes, a final line end; the object's member order is
// written as given. Creates missing parent directories (0755); a new file gets 0644, an
// existing one keeps its mode.
Status writeJSONConfig(const std::string& path, const nlohmann::ordered_json& obj);

// Sets member."tolvane" to value, keeping the member's other entries (a member that is not an
// object is replaced by one).
Status upsertJSONConfig(const std::string& path, const std::string& member,
                        const nlohmann::ordered_json& value);
// Sets a top-level member only when the file has none of that name.
Status ensureJSONKey(const std::string& path, const std::string& member,
                     const nlohmann::ordered_json& value);

// The arguments of the command every dialect stores: "mcp", then the tool server's own
// flags when a choice of tools was made (see mcp::ToolFilter::args).
using MCPArgs = std::vector<std::string>;
MCPArgs mcpArgs(const std::vector<std::string>& serverFlags = {});

// The entry every dialect stores: command "tolvane" with the arguments (in the mcpServers
// dialect as a record, command before args).
nlohmann::ordered_json tolvaneMCPEntry(const MCPArgs& args = mcpArgs());
nlohmann::ordered_json vscodeServerEntry(const MCPArgs& args = mcpArgs());
nlohmann::ordered_json openCodeServerEntry(const MCPArgs& args = mcpArgs());
extern const char* const kOpenCodeSchemaURL;

// The dialect writers.
Status upsertMCPServers(const std::string& path, const MCPArgs& args);
Status writeVSCodeConfig(const std::string& path, const MCPArgs& args);
Status writeOpenCodeConfig(const std::string& path, const MCPArgs& args);
Status writeCodexTOML(const std::string& path, const MCPArgs& args);

// The Codex table as it is appended.
std::string codexTable(const MCPArgs& args = mcpArgs());

// True when some line of text, trimmed, is exactly "[" + table + "]".
bool tomlHasTable(std::string_view text, std::string_view table);

}  // namespace tolvane
