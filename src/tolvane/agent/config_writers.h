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

// The file's top-level object; a missing or blank file gives an empty object. Anything else
// that is not a JSON object fails with "<path> already exists and isn't valid JSON: <cause>".
Result<nlohmann::json> readJSONConfig(const std::string& path);

// The writers below write the whole file: two-space indentation, Go's escapes, a final line
// end, the members of every object in ascending order except inside the value set, which is
// JSON text written as it is given. They create missing parent directories (0755); a new
// file gets 0644, an existing one keeps its mode.

// Sets member."tolvane" to value, keeping the member's other entries (a member that is not an
// object is replaced by one).
Status upsertJSONConfig(const std::string& path, const std::string& member, std::string_view value);
// Sets a top-level member only when the file has none of that name.
Status ensureJSONKey(const std::string& path, const std::string& member, std::string_view value);

// The arguments of the command every dialect stores: "mcp", then the tool server's own
// flags when a choice of tools was made (see mcp::ToolFilter::args).
using MCPArgs = std::vector<std::string>;
MCPArgs mcpArgs(const std::vector<std::string>& serverFlags = {});

// The entry every dialect stores, as compact JSON text: command "tolvane" with the arguments
// (in the mcpServers dialect as a record, command before args).
std::string tolvaneMCPEntry(const MCPArgs& args = mcpArgs());
std::string vscodeServerEntry(const MCPArgs& args = mcpArgs());
std::string openCodeServerEntry(const MCPArgs& args = mcpArgs());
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
