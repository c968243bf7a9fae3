// Tool-server benchmark: one driver talks newline-delimited JSON-RPC to `tolvane mcp` and to
// a minimal server made with the official TypeScript SDK that registers as many trivial
// tools, and measures for each:
//   - start-up: from spawning the server to the answer of `initialize` (median of runs),
//   - `tools/list` (median), and its size in bytes for all tools and for --read-only,
//   - the mean latency of 1,000 sequential calls: `tolvane_preflight` on a small directory
//     for tolvane, the trivial tool of the same name for the yardstick.
// The per-call overhead is that latency less the tool's own work: for tolvane the mean time
// of the same preflight run in this process (the yardstick's tool does nothing).
// Each is measured twice: with the processes placed by the scheduler, and with the driver and
// the server on one CPU, where the targets are judged (see main).
// The targets: start-up at least 10x faster, per-call overhead at least 5x lower.
//
//   bench_mcp_tool --tolvane PATH --node PATH --ts-server PATH [--calls N] [--starts N]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tolvane/deploy/config.h"
#include "tolvane/deploy/preflight.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One server process on pipes.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", args[0]);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Peer() {
    close(to_);
    close(from_);
    int st = 0;
    waitpid(pid_, &st, 0);
  }

  void send(const std::string& line) {
    std::string s = line + "\n";
    for (size_t off = 0; off < s.size();) {
      ssize_t n = write(to_, s.data() + off, s.size() - off);
      if (n <= 0) {
        std::perror("write");
        std::exit(1);
      }
      off += static_cast<size_t>(n);
    }
  }
  std::string readLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "the server ended early\n");
        std::exit(1);
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Sends a request line and waits for the line answering request `id`, found without
  // parsing it (notifications are skipped): the driver's own cost stays out of the figures.
  std::string askRaw(const std::string& request, long id) {
    send(request);
    const std::string key = "\"id\":" + std::to_string(id);
    for (;;) {
      std::string line = readLine();
      for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
        const size_t end = at + key.size();
        if (end < line.size() && (line[end] == ',' || line[end] == '}'))
          return line;
      }
    }
  }
  // Sends a request and waits for the answer with its id (notifications are skipped).
  json ask(const json& request) {
    send(request.dump());
    for (;;) {
      json m = json::parse(readLine());
      if (m.contains("id") && m["id"] == request["id"])
        return m;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

json initialize(int id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
}

struct Figures {
  double startMs = 0;     // median
  double listMs = 0;      // median, the first listing of each server started
  double warmListMs = 0;  // median of repeated listings on one server
  double callMs = 0;      // mean
  size_t tools = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figures measure(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& dir, int starts, int calls) {
  Figures f;
  std::vector<double> startTimes, listTimes;
  for (int i = 0; i < starts; ++i) {
    auto t0 = Clock::now();
    Peer p(argv, env);
    json init = p.ask(initialize(1));
    startTimes.push_back(ms(Clock::now() - t0));
    if (!init.contains("result")) {
      std::fprintf(stderr, "initialize failed: %s\n", init.dump().c_str());
      std::exit(1);
    }
    p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // Timed without parsing the answer: the driver's cost stays out of the figure.
    const std::string listRequest = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
    auto t1 = Clock::now();
    const std::string listLine = p.askRaw(listRequest, 2);
    listTimes.push_back(ms(Clock::now() - t1));
    f.tools = json::parse(listLine)["result"]["tools"].size();
    if (i + 1 < starts)
      continue;
    std::vector<double> warm;
    for (int n = 0; n < 200; ++n) {
      auto t = Clock::now();
      p.askRaw(listRequest, 2);
      warm.push_back(ms(Clock::now() - t));
    }
    f.warmListMs = median(warm);
    // The calls, on the last server started.
    const json args = {{"path", dir}};
    std::vector<std::string> requests;
    for (int n = 0; n < calls; ++n) {
      requests.push_back(json{{"jsonrpc", "2.0"},
                              {"id", 100 + n},
                              {"method", "tools/call"},
                              {"params", {{"name", "tolvane_preflight"}, {"arguments", args}}}}
                             .dump());
    }
    std::string firstLine;
    auto t2 = Clock::now();
    for (int n = 0; n < calls; ++n) {
      std::string r = p.askRaw(requests[n], 100 + n);
      if (n == 0)
        firstLine = std::move(r);
    }
    f.callMs = ms(Clock::now() - t2) / calls;
    const json first = json::parse(firstLine);
    if (!first.contains("result") || first["result"].value("isError", false)) {
      std::fprintf(stderr, "the call failed: %s\n", first.dump().c_str());
      std::exit(1);
    }
  }
  f.startMs = median(startTimes);
  f.listMs = median(listTimes);
  return f;
}

// The tools a server lists and the size of the answer in bytes (the line, without its end),
// which a host asks for at the start of every session.
std::pair<size_t, size_t> listingSize(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env) {
  Peer p(argv, env);
  p.ask(initialize(1));
  p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  const std::string line = p.askRaw(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", 2);
  return {json::parse(line)["result"]["tools"].size(), line.size()};
}

// What the preflight itself costs: the tool's work without the protocol around it.
double preflightWorkMs(const std::string& dir, int runs) {
  size_t findings = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    auto cfg = tolvane::loadDeployConfig(dir);
    findings += tolvane::runPreflight(dir, cfg ? cfg->config : tolvane::deployConfig{}).size();
  }
  const double each = ms(Clock::now() - t0) / runs;
  return findings == static_cast<size_t>(-1) ? 0 : each;
}

// A small app for the preflight to read: a Node server, its package.json and a page.
std::string smallDirectory() {
  fs::path dir = fs::temp_directory_path() / ("tolvane-mcp-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "public");
  std::ofstream(dir / "package.json")
      << R"({"name":"bench-app","scripts":{"start":"node server.js"},"dependencies":{"express":"^4"}})";
  std::ofstream(dir / "server.js")
      << "const express = require('express');\nconst app = express();\n"
         "app.use(express.static('public'));\n"
         "app.listen(process.env.PORT || 3000, () => console.log('up'));\n";
  std::ofstream(dir / "public/index.html") << "<!doctype html><h1>bench</h1>\n";
  return dir.string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string tolvane, node, tsServer;
  int calls = 1000, starts = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tolvane")
      tolvane = argv[i + 1];
    else if (a == "--node")
      node = argv[i + 1];
    else if (a == "--ts-server")
      tsServer = argv[i + 1];
    else if (a == "--calls")
      calls = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--starts")
      starts = std::max(1, std::atoi(argv[i + 1]));
  }
  if (tolvane.empty() || node.empty() || tsServer.empty()) {
    std::fprintf(stderr,
                 "usage: bench_mcp_tool --tolvane PATH --node PATH --ts-server PATH "
                 "[--calls N] [--starts N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = smallDirectory();
  const fs::path home = fs::path(dir).parent_path() / (fs::path(dir).filename().string() + "-home");
  fs::create_directories(home);

  // tolvane signed in to an API it never needs: the preflight makes no request.
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                  "TOLVANE_API=http://127.0.0.1:9", "TOLVANE_TOKEN=bench",
                                  std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "")};

  // The yardstick registers the same tools by name.
  std::vector<std::string> tsArgv = {node, tsServer};
  {
    Peer p({tolvane, "mcp"}, env);
    p.ask(initialize(1));
    const json list = p.ask({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    for (const auto& t : list["result"]["tools"])
      tsArgv.push_back(t["name"]);
  }

  std::printf("tools/list of tolvane mcp:\n");
  for (const char* flag : {"", "--read-only"}) {
    std::vector<std::string> argv = {tolvane, "mcp"};
    if (*flag != '\0')
      argv.push_back(flag);
    auto [tools, bytes] = listingSize(argv, env);
    std::printf("  %-34s %4zu tools %8zu bytes\n", *flag ? flag : "all tools", tools, bytes);
  }

  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  bool callOK = false, startOK = false;
  for (const bool oneCore : {false, true}) {
    // On one core the driver, the server and the in-process run of the tool share a CPU,
    // so the tool's work is measured under the conditions it runs under in the server. Left
    // to the scheduler, every request wakes the server on another CPU, which on small
    // virtual machines costs more than the call and inflates the tool's own work too.
    if (oneCore) {
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &all)) {
          CPU_SET(c, &one);
          break;
        }
      }
      sched_setaffinity(0, sizeof one, &one);  // children inherit it
    }
    Figures ours = measure({tolvane, "mcp"}, env, dir, starts, calls);
    Figures theirs = measure(tsArgv, env, dir, starts, calls);
    const double work = preflightWorkMs(dir, calls);

    std::printf("%s\n", oneCore ? "driver and servers on one CPU:"
                                : "driver and servers placed by the scheduler:");
    std::printf("  %-34s %12s %14s %8s\n", "", "tolvane mcp", "TS SDK server", "ratio");
    std::printf("  %-34s %12zu %14zu\n", "tools registered", ours.tools, theirs.tools);
    std::printf("  %-34s %9.2f ms %11.2f ms %7.1fx\n", "start-up to initialize (median)",
                ours.startMs, theirs.startMs, theirs.startMs / ours.startMs);
    std::printf("  %-34s %9.2f ms %11.2f ms %7.1fx\n", "tools/list, first (median)", ours.listMs,
                theirs.listMs, theirs.listMs / ours.listMs);
    std::printf("  %-34s %9.3f ms %11.3f ms %7.1fx\n", "tools/list, repeated (median)",
                ours.warmListMs, theirs.warmListMs, theirs.warmListMs / ours.warmListMs);
    std::printf("  %-34s %9.3f ms %11.3f ms %7.1fx\n", "tools/call, mean of calls", ours.callMs,
                theirs.callMs, theirs.callMs / ours.callMs);
    const double overhead = std::max(ours.callMs - work, 1e-6);
    std::printf("  %-34s %9.3f ms %11.3f ms\n", "  of which the tool's own work", work, 0.0);
    std::printf("  %-34s %9.3f ms %11.3f ms %7.1fx\n", "per-call overhead", overhead, theirs.callMs,
                theirs.callMs / overhead);
    if (oneCore) {
      startOK = theirs.startMs / ours.startMs >= 10;
      callOK = theirs.callMs / overhead >= 5;
    }
  }
  sched_setaffinity(0, sizeof all, &all);
  fs::remove_all(dir);
  fs::remove_all(home);
  std::printf("targets (one CPU): start-up >= 10x %s, per-call >= 5x %s\n",
              startOK ? "met" : "MISSED", callOK ? "met" : "MISSED");
  return startOK && callOK ? 0 : 1;
}
