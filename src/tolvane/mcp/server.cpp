#include "tolvane/mcp/server.h"

#include <errno.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/gofmt.h"
#include "core/http.h"
#include "core/json.h"
#include "tolvane/mcp/schema.h"

namespace tolvane::mcp {

const char* const kStatelessRevision = "2026-07-28";
const char* const kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
const char* const kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
const char* const kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

const std::vector<std::string>& sessionRevisions() {
  static const std::vector<std::string> revisions = {"2025-11-25", "2025-06-18", "2025-03-26"};
  return revisions;
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CancelToken::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_; });
}

void CancelToken::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

namespace {

using nlohmann::json;

// JSON-RPC error codes, and the protocol's own for an unsupported revision.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kUnsupportedVersion = -32022;

// A line longer than this is dropped unread and answered as unparsable. Requests are small:
// tool arguments are names, ids, settings and variable values, and the largest of them, a
// batch of variables, stays far below a megabyte. 4 MiB leaves room for all of that, while
// the parsed form of a line, which can take twenty times its size, stays bounded.
constexpr size_t kMaxLine = 4u << 20;

// Messages are written compact, one per line.
JSONWriter compactWriter() {
  return JSONWriter(JSONEncodeOptions{true, ""});
}

std::string numberText(double v) {
  return compactWriter().number(v).take();
}

// The error data of an unsupported revision: the one we support and what was asked (null
// when that was no text).
std::string versionData(const std::optional<std::string>& requested) {
  JSONWriter w = compactWriter();
  w.beginObject().key("supported").beginArray().string(kStatelessRevision).endArray();
  w.key("requested");
  if (requested) {
    w.string(*requested);
  } else {
    w.null();
  }
  return w.endObject().take();
}

void writeServerInfo(JSONWriter& w, const ServerOptions& opts) {
  w.beginObject().key("name").string(opts.name).key("version").string(opts.version).endObject();
}

void writeCapabilities(JSONWriter& w) {
  w.beginObject();
  w.key("resources").beginObject().endObject();
  w.key("tools").beginObject().endObject();
  w.endObject();
}

// A call in progress: its token, whether its reply is still wanted, and what it reports of
// itself for the progress notifications its request asked for.
struct InFlight : CallProgress {
  CancelToken token;
  std::atomic<bool> dropped{false};  // cancelled by the client: no reply
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string progressToken;  // encoded; empty when the request asked for no progress

  std::mutex mu;  // the members below; held while a notification of this call is written
  std::string phase = "working";
  double total = 0;
  double lastProgress = 0;
  bool answered = false;  // no notification may follow the reply

  void set(std::string p, double totalSeconds) override {
    std::lock_guard lock(mu);
    phase = std::move(p);
    total = totalSeconds;
  }
};

enum class Era { Open, Session, Stateless };

}  // namespace

struct Server::Session {
  Session(const Server& s, int in, int out)
      : server(s), inFd(in), outFd(out), maxThreads(std::max<size_t>(1, s.opts_.workers) + 1) {}

  const Server& server;
  int inFd;
  int outFd;

  // Threads: whoever holds the reading role reads and answers messages until a call comes;
  // it then hands the role to an idle thread (or a new one, up to maxThreads) and runs the
  // call itself, so no handoff lies between a request and its answer. When every thread is
  // busy the call is queued and the reader reads on, so cancellations still get through.
  std::mutex threadMu;
  std::condition_variable threadCv;
  bool reading = false;  // someone holds the reading role
  bool ended = false;    // the input ended (or the output closed)
  size_t threads = 1;    // the serving thread counts
  size_t idle = 0;
  const size_t maxThreads;
  std::deque<std::function<void()>> queued;
  std::vector<std::thread> helpers;

  // Read state, touched only by the thread in the reading role.
  std::string pending;
  bool skipping = false;  // inside an overlong line, dropping it up to its newline
  std::vector<char> chunk = std::vector<char>(1 << 16);
  std::string_view unread;  // what the last read brought and no line took yet
  Status readStatus;
  std::function<void()> nextCall;  // set by handleLine when the line was a call
  bool nextCallLocal = false;      // and that call is brief and local (Tool::local)

  std::mutex writeMu;
  bool outClosed = false;  // under writeMu
  std::atomic<bool> outGone{false};

  Era era = Era::Open;  // only the reading thread changes it

  std::mutex flightMu;
  std::unordered_multimap<std::string, std::shared_ptr<InFlight>> flights;

  // The thread that writes progress notifications, started with the first call that asks
  // for them.
  std::mutex tickMu;
  std::condition_variable tickCv;
  bool tickStop = false;  // under tickMu
  std::thread ticker;     // under tickMu until serving ends

  std::map<std::string, const Tool*> toolsByName;
  std::map<std::string, const Resource*> resourcesByURI;
  // The answers to tools/list and resources/list, encoded once for each era (session,
  // stateless): they never change while serving.
  std::string toolsResult[2];
  std::string resourcesResult[2];

  // --- output ------------------------------------------------------------------------

  // Writes the pieces as one line, in one system call where the pipe allows: a reply is
  // never copied into one buffer first, so the large listings cost no allocation.
  void writePieces(std::initializer_list<std::string_view> pieces) {
    constexpr size_t kMaxPieces = 8;
    struct iovec iov[kMaxPieces];
    size_t count = 0;
    for (std::string_view p : pieces) {
      if (!p.empty() && count < kMaxPieces)
        iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    std::lock_guard lock(writeMu);
    if (outClosed)
      return;
    struct iovec* next = iov;
    while (count > 0) {
      ssize_t n = ::writev(outFd, next, static_cast<int>(count));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        outClosed = true;  // the reader went away: nothing more can be said
        outGone = true;
        return;
      }
      auto done = static_cast<size_t>(n);
      while (count > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
  }

  void writeLine(const std::string& line) { writePieces({line, "\n"}); }

  // A result whose members are already encoded text, in order.
  void replyResult(const std::string& idText, std::string_view resultText) {
    writePieces({"{\"jsonrpc\":\"2.0\",\"id\":", idText, ",\"result\":", resultText, "}\n"});
  }

  // data: the error's data as encoded JSON, or nothing.
  void replyError(const std::string& idText, int code, const std::string& message,
                  std::string_view data = {}) {
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + idText +
                       ",\"error\":{\"code\":" + std::to_string(code) +
                       ",\"message\":" + encodeJSONString(message);
    if (!data.empty()) {
      line += ",\"data\":";
      line += data;
    }
    line += "}}";
    writeLine(std::move(line));
  }

  // The members that a result of the stateless revision adds: the result type, the cache
  // hints of listings and reads, and who answered.
  std::string statelessTail(bool cacheable) const {
    JSONWriter w = compactWriter();
    w.beginObject().key("resultType").string("complete");
    if (cacheable)
      w.key("ttlMs").integer(0).key("cacheScope").string("private");
    w.key("_meta").beginObject().key(kMetaServerInfo);
    writeServerInfo(w, server.opts_);
    w.endObject().endObject();
    const std::string& s = w.text();
    return s.substr(1, s.size() - 2);  // the members without the braces
  }

  // Joins an encoded object and extra encoded members.
  static std::string withMembers(const std::string& object, const std::string& members) {
    if (members.empty())
      return object;
    if (object == "{}")
      return "{" + members + "}";
    return object.substr(0, object.size() - 1) + "," + members + "}";
  }

  void replyShaped(const std::string& idText, const std::string& resultText, bool stateless,
                   bool cacheable) {
    replyResult(idText, stateless ? withMembers(resultText, statelessTail(cacheable)) : resultText);
  }

  // --- registry ----------------------------------------------------------------------

  void index() {
    for (const auto& t : server.tools_)
      toolsByName[t.name] = &t;
    for (const auto& r : server.resources_)
      resourcesByURI[r.uri] = &r;
    JSONWriter tools = compactWriter();
    tools.beginObject().key("tools").beginArray();
    for (const auto& [name, t] : toolsByName) {
      tools.beginObject().key("name").string(t->name);
      if (!t->annotations.title.empty())
        tools.key("title").string(t->annotations.title);
      tools.key("description").string(t->description);
      writeSchema(tools.key("inputSchema"), singleTyped(t->inputSchema));
      writeSchema(tools.key("outputSchema"), outlined(t->outputSchema));
      const ToolAnnotations& a = t->annotations;
      tools.key("annotations").beginObject();
      tools.key("readOnlyHint").boolean(a.cls == ToolClass::ReadOnly);
      tools.key("destructiveHint").boolean(a.cls == ToolClass::Destructive);
      tools.key("idempotentHint").boolean(a.idempotent);
      tools.key("openWorldHint").boolean(a.openWorld);
      tools.endObject().endObject();
    }
    toolsResult[0] = tools.endArray().endObject().take();
    toolsResult[1] = withMembers(toolsResult[0], statelessTail(true));
    JSONWriter resources = compactWriter();
    resources.beginObject().key("resources").beginArray();
    for (const auto& [uri, r] : resourcesByURI) {
      resources.beginObject().key("uri").string(r->uri).key("name").string(r->name);
      if (!r->title.empty())
        resources.key("title").string(r->title);
      if (!r->description.empty())
        resources.key("description").string(r->description);
      if (!r->mimeType.empty())
        resources.key("mimeType").string(r->mimeType);
      resources.endObject();
    }
    resourcesResult[0] = resources.endArray().endObject().take();
    resourcesResult[1] = withMembers(resourcesResult[0], statelessTail(true));
  }

  // --- input -------------------------------------------------------------------------

  void handleLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
    if (line.empty())
      return;
    bool tooDeep = false;
    json msg = parseJSONPruned(line, &tooDeep);
    if (msg.is_discarded()) {
      replyError("null", kParseError, "Parse error");
      return;
    }
    if (tooDeep) {
      // What lies below the bound was left out, so the request cannot be served; its id
      // still says whom to answer.
      const std::string why = "nested deeper than " + std::to_string(kMaxJSONDepth) + " levels";
      if (msg.is_object()) {
        if (auto id = msg.find("id");
            id != msg.end() && (id->is_string() || id->is_number_integer())) {
          replyError(id->dump(), kInvalidRequest, "Invalid Request: " + why);
          return;
        }
      }
      replyError("null", kParseError, "Parse error: " + why);
      return;
    }
    if (!msg.is_object()) {
      replyError("null", kInvalidRequest, "Invalid Request");
      return;
    }
    auto idIt = msg.find("id");
    const bool hasID = idIt != msg.end();
    const bool validID = hasID && (idIt->is_string() || idIt->is_number_integer());
    const std::string idText = validID ? idIt->dump() : "null";
    auto method = msg.find("method");
    if (method == msg.end()) {
      if (msg.contains("result") || msg.contains("error"))
        return;  // an answer to nothing we asked
      replyError(idText, kInvalidRequest, "Invalid Request");
      return;
    }
    auto version = msg.find("jsonrpc");
    if (version == msg.end() || *version != "2.0" || !method->is_string() || (hasID && !validID)) {
      replyError(idText, kInvalidRequest, "Invalid Request");
      return;
    }
    const json* params = nullptr;
    if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
      if (!p->is_object()) {
        if (hasID)
          replyError(idText, kInvalidParams, "Invalid params: params must be an object");
        return;
      }
      params = &*p;
    }
    const std::string name = method->get<std::string>();
    if (!hasID) {
      handleNotification(name, params);
      return;
    }
    handleRequest(*idIt, idText, name, params);
  }

  void handleNotification(const std::string& method, const json* params) {
    if (method != "notifications/cancelled" || params == nullptr)
      return;  // notifications/initialized and the rest need nothing from us
    auto rid = params->find("requestId");
    if (rid == params->end() || !(rid->is_string() || rid->is_number_integer()))
      return;
    std::lock_guard lock(flightMu);
    auto [from, to] = flights.equal_range(rid->dump());
    for (auto it = from; it != to; ++it) {
      it->second->dropped = true;
      it->second->token.cancel();
    }
  }

  // The stateless envelope of a request: absent, or its problem as an error reply.
  enum class Envelope { Absent, Valid, Answered };

  Envelope checkEnvelope(const std::string& idText, const json* params) {
    const json* meta = nullptr;
    if (params != nullptr) {
      if (auto m = params->find("_meta"); m != params->end() && m->is_object())
        meta = &*m;
    }
    if (meta == nullptr || !meta->contains(kMetaProtocolVersion))
      return Envelope::Absent;
    const json& v = (*meta)[kMetaProtocolVersion];
    if (!v.is_string() || v.get<std::string>() != kStatelessRevision) {
      replyError(
          idText, kUnsupportedVersion,
          "Unsupported protocol version: " + (v.is_string() ? v.get<std::string>() : v.dump()),
          versionData(v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt));
      return Envelope::Answered;
    }
    auto caps = meta->find(kMetaClientCapabilities);
    if (caps == meta->end() || !caps->is_object()) {
      const char* problem = caps == meta->end() ? "missing" : "not an object";
      JSONWriter data = compactWriter();
      data.beginObject().key("envelope").beginObject();
      data.key("key").string(kMetaClientCapabilities).key("problem").string(problem);
      data.endObject().endObject();
      replyError(idText, kInvalidParams,
                 std::string("Invalid _meta envelope for protocol revision ") + kStatelessRevision +
                     ": " + kMetaClientCapabilities + ": " + problem,
                 data.text());
      return Envelope::Answered;
    }
    return Envelope::Valid;
  }

  void handleRequest(const json& id, const std::string& idText, const std::string& method,
                     const json* params) {
    if (method == "initialize" && era == Era::Stateless) {
      std::string requested;
      if (params != nullptr && params->contains("protocolVersion") &&
          (*params)["protocolVersion"].is_string())
        requested = (*params)["protocolVersion"].get<std::string>();
      replyError(idText, kUnsupportedVersion, "Unsupported protocol version: " + requested,
                 versionData(requested));
      return;
    }
    if (method == "initialize" && era == Era::Open) {
      initialize(idText, params);
      return;
    }
    const Method* m = findMethod(method);
    if (era == Era::Stateless || (era == Era::Open && method != "ping")) {
      Envelope env = checkEnvelope(idText, params);
      if (env == Envelope::Answered)
        return;
      if (env == Envelope::Absent && era == Era::Stateless) {
        replyError(idText, kInvalidParams,
                   std::string("Request is missing the required _meta envelope for protocol "
                               "revision ") +
                       kStatelessRevision + " (" + kMetaProtocolVersion + ", " +
                       kMetaClientCapabilities + ")");
        return;
      }
      if (m != nullptr && m->anyEra) {
        (this->*m->answer)(id, idText, params, era == Era::Stateless);
        return;
      }
      if (env == Envelope::Absent) {
        replyError(idText, kInvalidRequest,
                   "method " + goQuote(method) + " is invalid before initialize");
        return;
      }
      era = Era::Stateless;
    }
    const bool stateless = era == Era::Stateless;
    if (m == nullptr || (m->sessionOnly && stateless)) {
      replyError(idText, kMethodNotFound, "Method not found");
      return;
    }
    (this->*m->answer)(id, idText, params, stateless);
  }

  // The request methods after initialize (or in the stateless revision), each answered by
  // one member. An any-era method is answered before an era is chosen and chooses none; a
  // session-only one is not part of the stateless revision.
  struct Method {
    std::string_view name;
    void (Session::*answer)(const json& id, const std::string& idText, const json* params,
                            bool stateless);
    bool anyEra = false;
    bool sessionOnly = false;
  };

  static const Method* findMethod(std::string_view name) {
    static const Method kMethods[] = {
        {"server/discover", &Session::answerDiscover, true},
        {"initialize", &Session::answerInitializeAgain},
        {"ping", &Session::answerPing, false, true},
        {"tools/list", &Session::answerToolsList},
        {"resources/list", &Session::answerResourcesList},
        {"resources/templates/list", &Session::answerResourceTemplatesList},
        {"tools/call", &Session::answerToolsCall},
        {"resources/read", &Session::answerResourcesRead},
    };
    for (const auto& m : kMethods) {
      if (m.name == name)
        return &m;
    }
    return nullptr;
  }

  void answerDiscover(const json&, const std::string& idText, const json*, bool) {
    discover(idText);
  }
  void answerInitializeAgain(const json&, const std::string& idText, const json*, bool) {
    replyError(idText, kInvalidRequest, "initialize was already received");
  }
  void answerPing(const json&, const std::string& idText, const json*, bool) {
    replyResult(idText, "{}");
  }
  void answerToolsList(const json&, const std::string& idText, const json* params, bool stateless) {
    if (checkCursor(idText, params))
      replyResult(idText, toolsResult[stateless ? 1 : 0]);
  }
  void answerResourcesList(const json&, const std::string& idText, const json* params,
                           bool stateless) {
    if (checkCursor(idText, params))
      replyResult(idText, resourcesResult[stateless ? 1 : 0]);
  }
  void answerResourceTemplatesList(const json&, const std::string& idText, const json* params,
                                   bool stateless) {
    if (checkCursor(idText, params))
      replyShaped(idText, "{\"resourceTemplates\":[]}", stateless, true);
  }
  void answerToolsCall(const json& id, const std::string& idText, const json* params,
                       bool stateless) {
    startCall(id, idText, params, stateless);
  }
  void answerResourcesRead(const json& id, const std::string& idText, const json* params,
                           bool stateless) {
    startRead(id, idText, params, stateless);
  }

  void initialize(const std::string& idText, const json* params) {
    if (params == nullptr || !params->contains("protocolVersion") ||
        !(*params)["protocolVersion"].is_string()) {
      replyError(idText, kInvalidParams, "Invalid params: protocolVersion is required");
      return;
    }
    const std::string asked = (*params)["protocolVersion"].get<std::string>();
    const auto& known = sessionRevisions();
    const bool supported = std::find(known.begin(), known.end(), asked) != known.end();
    era = Era::Session;
    JSONWriter r = compactWriter();
    r.beginObject().key("protocolVersion").string(supported ? asked : known.front());
    writeCapabilities(r.key("capabilities"));
    writeServerInfo(r.key("serverInfo"), server.opts_);
    replyResult(idText, r.endObject().text());
  }

  void discover(const std::string& idText) {
    JSONWriter r = compactWriter();
    r.beginObject().key("supportedVersions").beginArray().string(kStatelessRevision);
    for (const auto& v : sessionRevisions())
      r.string(v);
    r.endArray();
    writeCapabilities(r.key("capabilities"));
    writeServerInfo(r.key("serverInfo"), server.opts_);
    replyShaped(idText, r.endObject().text(), true, true);
  }

  // Everything fits on one page, so no cursor was ever handed out: any cursor is a bad one.
  bool checkCursor(const std::string& idText, const json* params) {
    if (params != nullptr) {
      auto c = params->find("cursor");
      if (c != params->end() && !c->is_null()) {
        replyError(idText, kInvalidParams, "Invalid params: invalid cursor");
        return false;
      }
    }
    return true;
  }

  // --- calls ------------------------------------------------------------------------------

  std::shared_ptr<InFlight> track(const json& id, std::string progressToken) {
    auto f = std::make_shared<InFlight>();
    f->progressToken = std::move(progressToken);  // before the ticker can see it
    std::lock_guard lock(flightMu);
    flights.emplace(id.dump(), f);
    return f;
  }

  void untrack(const std::string& key, const std::shared_ptr<InFlight>& f) {
    std::lock_guard lock(flightMu);
    auto [from, to] = flights.equal_range(key);
    for (auto it = from; it != to; ++it) {
      if (it->second == f) {
        flights.erase(it);
        return;
      }
    }
  }

  // Makes job the call to run next, tracked for cancellation; job returns the reply to
  // write (or nothing), which a cancelled call does not get.
  void runTracked(const json& id, std::function<std::function<void()>(const CallContext&)> job,
                  bool local = false, std::string progressToken = "") {
    nextCallLocal = local;
    auto f = track(id, progressToken);
    if (!progressToken.empty())
      startTicker();
    const std::string key = id.dump();
    nextCall = [this, f, key, job = std::move(job)] {
      if (!f->dropped) {
        std::function<void()> reply;
        try {
          CallContext ctx{f->token, f->started, server.opts_.waitCap, f.get()};
          reply = job(ctx);
        } catch (const std::exception& e) {
          const std::string idText = key;
          const std::string what = e.what();
          reply = [this, idText, what] {
            replyError(idText, kInternalError, "Internal error: " + what);
          };
        }
        {
          std::lock_guard lock(f->mu);
          f->answered = true;
        }
        if (!f->dropped && reply)
          reply();
      }
      untrack(key, f);
    };
  }

  // --- progress ---------------------------------------------------------------------------

  void startTicker() {
    std::lock_guard lock(tickMu);
    if (!ticker.joinable() && !tickStop)
      ticker = std::thread([this] { tick(); });
  }

  void tick() {
    std::unique_lock lock(tickMu);
    auto next = std::chrono::steady_clock::now() + server.opts_.progressEvery;
    while (!tickStop) {
      if (tickCv.wait_until(lock, next, [this] { return tickStop; }))
        break;
      next += server.opts_.progressEvery;
      lock.unlock();
      notifyProgress();
      lock.lock();
    }
  }

  void stopTicker() {
    std::thread t;
    {
      std::lock_guard lock(tickMu);
      tickStop = true;
      t = std::move(ticker);
    }
    tickCv.notify_all();
    if (t.joinable())
      t.join();
  }

  // One notification for every running call that asked for progress: the seconds since it
  // began (so the value only grows), its budget when it told one, and its phase with the
  // time, such as "building · 40s".
  void notifyProgress() {
    std::vector<std::shared_ptr<InFlight>> asked;
    {
      std::lock_guard lock(flightMu);
      for (auto& [key, f] : flights) {
        if (!f->progressToken.empty())
          asked.push_back(f);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& f : asked) {
      std::lock_guard lock(f->mu);
      if (f->answered || f->dropped)
        continue;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - f->started);
      // Whole tenths of seconds, cut rather than rounded.
      // NOLINTNEXTLINE(bugprone-integer-division)
      double progress = static_cast<double>(elapsed.count() / 100) / 10;
      if (progress <= f->lastProgress)
        progress = f->lastProgress + 0.1;
      f->lastProgress = progress;
      const int64_t seconds = elapsed.count() / 1000;
      std::string line =
          "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
          "\"params\":{\"progressToken\":" +
          f->progressToken + ",\"progress\":" + numberText(progress);
      if (f->total > 0 && progress <= f->total)
        line += ",\"total\":" + numberText(f->total);
      line +=
          ",\"message\":" + encodeJSONString(f->phase + " · " + goDuration(seconds * 1000000000)) +
          "}}";
      writeLine(std::move(line));
    }
  }

  void startCall(const json& id, const std::string& idText, const json* params, bool stateless) {
    if (params == nullptr || !params->contains("name") || !(*params)["name"].is_string()) {
      replyError(idText, kInvalidParams, "Invalid params: the tool name is required");
      return;
    }
    const std::string name = (*params)["name"].get<std::string>();
    auto it = toolsByName.find(name);
    if (it == toolsByName.end()) {
      auto why = server.withheld_.find(name);
      replyError(idText, kInvalidParams,
                 why != server.withheld_.end() ? why->second : "unknown tool " + goQuote(name));
      return;
    }
    const Tool* tool = it->second;
    json args = json::object();
    if (auto a = params->find("arguments"); a != params->end() && !a->is_null())
      args = *a;
    const std::string tail = stateless ? statelessTail(false) : "";
    auto errorBody = [tail](const std::string& text) {
      JSONWriter r = compactWriter();
      r.beginObject().key("content").beginArray();
      r.beginObject().key("type").string("text").key("text").string(text).endObject();
      r.endArray().key("isError").boolean(true).endObject();
      return withMembers(r.text(), tail);
    };
    // Checking the arguments is brief and needs nothing but the message: a rejected call is
    // answered here, at once.
    if (Status ok = validateValue(tool->inputSchema, args); !ok) {
      replyResult(idText, errorBody("validating \"arguments\": " + ok.error().text()));
      return;
    }
    std::string progressToken;
    if (auto m = params->find("_meta"); m != params->end() && m->is_object()) {
      if (auto t = m->find("progressToken");
          t != m->end() && (t->is_string() || t->is_number_integer()))
        progressToken = t->dump();
    }
    runTracked(
        id,
        [this, tool, idText, tail, errorBody,
         args = std::move(args)](const CallContext& ctx) -> std::function<void()> {
          Result<std::string> out = tool->handler(ctx, args);
          if (!out) {
            std::string body = errorBody(out.error().text());
            return [this, idText, body] { replyResult(idText, body); };
          }
          // What is checked is what is sent: the text, read back.
          const json sent = parseJSON(*out);
          Status ok = sent.is_discarded() ? Status(fail("not a JSON value within " +
                                                        std::to_string(kMaxJSONDepth) + " levels"))
                                          : validateValue(tool->outputSchema, sent);
          if (!ok) {
            std::string msg = "validating tool output: " + ok.error().text();
            return [this, idText, msg] { replyError(idText, kInternalError, msg); };
          }
          const std::string& text = *out;
          std::string body = "{\"content\":[{\"type\":\"text\",\"text\":" + encodeJSONString(text) +
                             "}],\"structuredContent\":" + text + "}";
          body = withMembers(body, tail);
          return [this, idText, body] { replyResult(idText, body); };
        },
        tool->local, std::move(progressToken));
  }

  void startRead(const json& id, const std::string& idText, const json* params, bool stateless) {
    if (params == nullptr || !params->contains("uri") || !(*params)["uri"].is_string()) {
      replyError(idText, kInvalidParams, "Invalid params: uri is required");
      return;
    }
    const std::string uri = (*params)["uri"].get<std::string>();
    auto it = resourcesByURI.find(uri);
    if (it == resourcesByURI.end()) {
      JSONWriter data = compactWriter();
      data.beginObject().key("uri").string(uri).endObject();
      replyError(idText, kInvalidParams, "Resource not found: " + uri, data.text());
      return;
    }
    const Resource* res = it->second;
    runTracked(
        id, [this, res, idText, uri, stateless](const CallContext& ctx) -> std::function<void()> {
          Result<std::string> text = res->read(ctx);
          if (!text) {
            std::string msg = "read " + uri + ": " + text.error().text();
            return [this, idText, msg] { replyError(idText, kInternalError, msg); };
          }
          JSONWriter r = compactWriter();
          r.beginObject().key("contents").beginArray().beginObject();
          r.key("uri").string(uri).key("mimeType").string(res->mimeType).key("text").string(*text);
          std::string body = r.endObject().endArray().endObject().take();
          if (stateless)
            body = withMembers(body, statelessTail(true));
          return [this, idText, body] { replyResult(idText, body); };
        });
  }

  // The next complete line, or nullopt at the end of input (or of the output).
  std::optional<std::string> nextLine() {
    for (;;) {
      while (!unread.empty()) {
        const size_t nl = unread.find('\n');
        const std::string_view part = unread.substr(0, nl);
        unread.remove_prefix(nl == std::string_view::npos ? unread.size() : nl + 1);
        if (!skipping) {
          if (pending.size() + part.size() > kMaxLine) {
            std::string().swap(pending);  // clear() would keep the memory
            skipping = true;
            replyError("null", kParseError, "Parse error: message too large");
          } else {
            pending.append(part);
          }
        }
        if (nl == std::string_view::npos)
          break;
        if (skipping) {
          skipping = false;
          continue;
        }
        return std::exchange(pending, std::string());
      }
      if (outGone)
        return std::nullopt;
      ssize_t n = ::read(inFd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        if (n < 0 && errno != EBADF && errno != EPIPE)
          readStatus = fail(std::string("read standard input: ") + std::strerror(errno));
        // A last line without its newline still counts.
        if (!skipping && !pending.empty() && !outGone) {
          std::string line = std::move(pending);
          pending.clear();
          return line;
        }
        return std::nullopt;
      }
      unread = std::string_view(chunk.data(), static_cast<size_t>(n));
    }
  }

  // In the reading role: answers messages until one is a call (returned) or the input ends
  // (nullptr). A brief local call with no more input waiting runs right here, the role kept:
  // handing it over would cost more than the call.
  std::function<void()> lead() {
    while (auto line = nextLine()) {
      handleLine(*line);
      if (!nextCall)
        continue;
      if (nextCallLocal && !inputWaiting()) {
        std::exchange(nextCall, nullptr)();
        continue;
      }
      return std::exchange(nextCall, nullptr);
    }
    return nullptr;
  }

  bool inputWaiting() const {
    if (!unread.empty())
      return true;
    pollfd p{inFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // The loop of every serving thread; returns once the input has ended and no call is left.
  void work() {
    std::unique_lock lock(threadMu);
    for (;;) {
      if (!queued.empty()) {
        auto job = std::move(queued.front());
        queued.pop_front();
        lock.unlock();
        job();
        lock.lock();
        continue;
      }
      if (ended)
        return;
      if (reading) {
        ++idle;
        threadCv.wait(lock, [this] { return !queued.empty() || ended || !reading; });
        --idle;
        continue;
      }
      reading = true;
      for (;;) {
        lock.unlock();
        std::function<void()> call = lead();
        lock.lock();
        if (!call) {
          reading = false;
          ended = true;
          lock.unlock();
          cancelAll();
          threadCv.notify_all();
          lock.lock();
          break;
        }
        if (idle == 0 && threads == maxThreads) {
          queued.push_back(std::move(call));  // every thread is busy: read on
          continue;
        }
        reading = false;
        if (idle > 0) {
          threadCv.notify_one();
        } else {
          ++threads;
          helpers.emplace_back([this] { work(); });
        }
        lock.unlock();
        call();
        lock.lock();
        break;
      }
    }
  }

  // At the end of input the calls still running are told to stop waiting, their requests
  // on the network included; those that finish anyway are still answered if the output is
  // open.
  void cancelAll() {
    cancelHttpTransfers();
    std::lock_guard lock(flightMu);
    for (auto& [key, f] : flights)
      f->token.cancel();
  }
};

Server::Server(ServerOptions opts) : opts_(std::move(opts)) {}
Server::~Server() = default;

void Server::addTool(Tool t) {
  for (const auto& have : tools_) {
    if (have.name == t.name) {
      std::fprintf(stderr, "tolvane: tool %s registered twice\n", t.name.c_str());
      std::abort();
    }
  }
  tools_.push_back(std::move(t));
}

void Server::addResource(Resource r) {
  for (const auto& have : resources_) {
    if (have.uri == r.uri) {
      std::fprintf(stderr, "tolvane: resource %s registered twice\n", r.uri.c_str());
      std::abort();
    }
  }
  resources_.push_back(std::move(r));
}

void Server::withhold(const std::string& name, std::string why) {
  auto it =
      std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
  if (it != tools_.end())
    tools_.erase(it);
  withheld_[name] = std::move(why);
}

const std::vector<Tool>& Server::tools() const {
  return tools_;
}
const std::vector<Resource>& Server::resources() const {
  return resources_;
}

Status Server::serve(int inFd, int outFd) {
  Session s(*this, inFd, outFd);
  s.index();
  s.work();
  // Every other thread ends too once the input has ended and no call is left.
  std::vector<std::thread> helpers;
  {
    std::lock_guard lock(s.threadMu);
    helpers = std::move(s.helpers);
  }
  for (auto& t : helpers)
    t.join();
  s.stopTicker();
  resumeHttpTransfers();  // no call of this session is left to cancel
  return s.readStatus;
}

}  // namespace tolvane::mcp
