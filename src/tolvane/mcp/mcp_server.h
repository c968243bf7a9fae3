// A Model Context Protocol server on standard input and output: newline-delimited JSON-RPC
// 2.0, in both eras of the protocol.
//
// Session-based revisions (2025-11-25, 2025-06-18, 2025-03-26): the client opens with
// `initialize` (the client's revision is echoed when we support it, else our newest),
// sends `notifications/initialized`, and may `ping`.
//
// Stateless revision 2026-07-28: no handshake; every request carries a `_meta` envelope with
// the protocol version and the client's capabilities, and every result says
// `resultType: "complete"` (listings and reads add their cache hints). `server/discover`
// may be asked at any time without choosing an era; the first other request chooses it for
// the rest of the process: `initialize` the session-based one, a valid envelope the
// stateless one.
//
// Tool calls and resource reads run on a small set of threads, so a slow call does not hold
// up the others: the thread that reads a call runs it and hands reading to another. Replies
// carry their request's id and every line is written whole under one lock.
// `notifications/cancelled` cancels a call's token and drops its reply. The end of input ends
// serving; nothing but protocol messages is ever written to the output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tolvane/core/error.h"

namespace tolvane::mcp {

// Set when the client cancels a call (or the input ends while it runs). Handlers that wait
// poll it or wait on it, so they stop promptly.
class CancelToken {
 public:
  bool cancelled() const;
  // Sleeps for d or until cancelled, whichever comes first; true when cancelled.
  bool waitFor(std::chrono::milliseconds d) const;
  void cancel();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

// What a handler gets besides its input.
struct CallContext {
  const CancelToken& cancel;
};

// What a tool does to the world, told to the agent host through the protocol's standard tool
// annotations (readOnlyHint, destructiveHint).
enum class ToolClass {
  ReadOnly,     // only reads
  Change,       // changes state, nothing is lost
  Destructive,  // removes or interrupts something
};

// Everything the listing tells a host about a tool besides its schemas: a short title and
// the four hints. Every tool carries all of them, so no host falls back on its own guesses
// (which the protocol makes destructive and open-world).
struct ToolAnnotations {
  std::string title;
  ToolClass cls = ToolClass::Change;
  bool idempotent = false;  // a repeated call with the same arguments changes nothing more
  bool openWorld = true;    // reaches the platform, not just this machine
};

// A handler receives arguments that passed the input schema and returns the output as JSON
// (checked against the output schema before it is sent), or an error whose text the agent
// sees as the tool's result.
using ToolHandler =
    std::function<Result<nlohmann::ordered_json>(const CallContext&, const nlohmann::json& args)>;

struct Tool {
  std::string name;
  std::string description;
  ToolAnnotations annotations;
  nlohmann::ordered_json inputSchema;
  nlohmann::ordered_json outputSchema;
  ToolHandler handler;
  // The handler is brief and local (no network, bounded work): when no other request is
  // waiting it runs on the reading thread itself, without a handoff.
  bool local = false;
};

// A read-only document. read returns its text afresh on every read.
struct Resource {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mimeType;
  std::function<Result<std::string>(const CallContext&)> read;
};

struct ServerOptions {
  std::string name;     // the implementation record
  std::string version;  //
  size_t workers = 8;   // calls that may run at once (one more thread reads)
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registration happens before serve. A second tool or resource of the same name or URI
  // is a programming error and stops the program.
  void addTool(Tool t);
  void addResource(Resource r);
  const std::vector<Tool>& tools() const;
  const std::vector<Resource>& resources() const;

  // Serves one client from in to out until in ends (or out is closed under it), then lets
  // the calls still running finish. Fails only for a read error other than end of input or
  // a closed descriptor. Write failures just stop the output.
  Status serve(int inFd, int outFd);

 private:
  struct Session;
  ServerOptions opts_;
  std::vector<Tool> tools_;
  std::vector<Resource> resources_;
};

// The protocol revisions, newest first.
extern const char* const kStatelessRevision;         // "2026-07-28"
const std::vector<std::string>& sessionRevisions();  // 2025-11-25, -06-18, -03-26
// The _meta keys of the stateless revision.
extern const char* const kMetaProtocolVersion;     // io.modelcontextprotocol/protocolVersion
extern const char* const kMetaClientCapabilities;  // io.modelcontextprotocol/clientCapabilities
extern const char* const kMetaServerInfo;          // io.modelcontextprotocol/serverInfo

}  // namespace tolvane::mcp
