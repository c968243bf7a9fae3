// A fixture for the tool server: runs `tolvane mcp` signed in with the seed token, feeds it
// a session-based handshake and the test's requests, and reads the answers by id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

class McpTest : public E2ETest {
 protected:
  emulator::Options emulatorOptions() const override {
    emulator::Options o;
    o.operation_seconds = 0;
    return o;
  }

  // Runs one server over the handshake and these requests (ids chosen by the caller, 1 is
  // the handshake's), keeps its input open until every request is answered (the end of
  // input would cancel what still waits), then closes it; returns every answer by id.
  std::map<int, nlohmann::json> session(const std::vector<nlohmann::json>& requests,
                                        const std::string& cwd = "",
                                        std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-11-25","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    std::set<int> pending = {1};
    for (const auto& r : requests) {
      input += r.dump() + "\n";
      if (r.contains("id"))
        pending.insert(r["id"].get<int>());
    }
    std::map<int, nlohmann::json> answers;
    std::string out, err;
    int status = runServer(input, cwd, timeout, out, err, [&](const std::string& line) {
      auto m = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(m.is_discarded()) << "not JSON on stdout: " << line;
      if (!m.is_discarded() && m.contains("id") && m["id"].is_number_integer()) {
        answers[m["id"].get<int>()] = m;
        pending.erase(m["id"].get<int>());
      }
      return pending.empty();
    });
    EXPECT_EQ(status, 0) << "stdout: " << out << "\nstderr: " << err;
    EXPECT_EQ(err, "");
    return answers;
  }

  static nlohmann::json callRequest(int id, const std::string& tool, nlohmann::json args) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params", {{"name", tool}, {"arguments", std::move(args)}}}};
  }

  // One tool call on a fresh server, the journal cleared first; the call's result.
  nlohmann::json call(const std::string& tool, nlohmann::json args = nlohmann::json::object()) {
    emu().clearRequests();
    auto answers = session({callRequest(2, tool, std::move(args))});
    EXPECT_TRUE(answers.count(2)) << "no answer to " << tool;
    EXPECT_TRUE(answers[2].contains("result")) << answers[2].dump();
    return answers[2]["result"];
  }

  // The structured output of a successful call, which must equal its one text item.
  static nlohmann::json output(nlohmann::json result) {
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    EXPECT_EQ(result["content"].size(), 1u);
    const std::string text =
        result["content"][0].is_object() ? result["content"][0].value("text", "") : "";
    EXPECT_EQ(nlohmann::json::parse(text, nullptr, false), result["structuredContent"]);
    return result["structuredContent"];
  }

  // The text of a call that failed as a tool result.
  static std::string errorText(nlohmann::json result) {
    EXPECT_TRUE(result.value("isError", false)) << result.dump();
    EXPECT_FALSE(result.contains("structuredContent"));
    return result["content"][0].is_object() ? result["content"][0].value("text", "") : "";
  }

  // The API requests the emulator received since the last call, as "METHOD path".
  std::vector<std::string> apiCalls() {
    std::vector<std::string> out;
    for (const auto& r : emu().requests()) {
      if (r.path.rfind("/api/", 0) == 0)
        out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

  // The JSON body of the only request with this method and path.
  nlohmann::json bodyOf(const std::string& method, const std::string& path) const {
    auto rs = requestsTo(method, path);
    EXPECT_EQ(rs.size(), 1u) << method << " " << path;
    if (rs.empty())
      return nullptr;
    return nlohmann::json::parse(rs[0].body, nullptr, false);
  }

 private:
  // fork + exec of `tolvane mcp` with the test's home, the emulator and the seed token;
  // onLine sees each line of standard output and returns true once the input may close.
  // Returns the exit status (-1 when killed at the timeout).
  int runServer(const std::string& input, const std::string& cwd, std::chrono::seconds timeout,
                std::string& out, std::string& err,
                const std::function<bool(const std::string&)>& onLine) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0 || kv.rfind("TOLVANE_", 0) == 0)
        continue;
      envs.push_back(kv);
    }
    envs.push_back("HOME=" + home());
    envs.push_back("XDG_CONFIG_HOME=" + configHome());
    envs.push_back("TOLVANE_API=" + emu().baseURL());
    envs.push_back("TOLVANE_CLI_BASE_URL=" + emu().baseURL() + "/cli");
    envs.push_back("TOLVANE_TOKEN=" + emu().seedToken());
    std::vector<char*> envp;
    for (auto& e : envs)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = TOLVANE_BIN, word = "mcp";
    char* argv[] = {bin.data(), word.data(), nullptr};
    const std::string dir = cwd.empty() ? home() : cwd;

    int in[2], o[2], e[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      if (::chdir(dir.c_str()) != 0)
        ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(o[1]);
    ::close(e[1]);
    int toChild = in[1];
    size_t written = 0;
    std::string partial;
    bool outOpen = true, errOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (outOpen || errOpen) {
      std::vector<pollfd> fds;
      if (outOpen)
        fds.push_back({o[0], POLLIN, 0});
      if (errOpen)
        fds.push_back({e[0], POLLIN, 0});
      if (toChild >= 0 && written < input.size())
        fds.push_back({toChild, POLLOUT, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "tolvane mcp did not finish in time; stdout so far: " << out;
        ::kill(pid, SIGKILL);
        break;
      }
      if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
        break;
      for (const auto& f : fds) {
        if (f.revents == 0)
          continue;
        if (f.fd == toChild) {
          ssize_t n = ::write(toChild, input.data() + written, input.size() - written);
          if (n > 0)
            written += static_cast<size_t>(n);
          continue;
        }
        char buf[65536];
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          (f.fd == o[0] ? outOpen : errOpen) = false;
          continue;
        }
        if (f.fd == e[0]) {
          err.append(buf, static_cast<size_t>(n));
          continue;
        }
        out.append(buf, static_cast<size_t>(n));
        partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          const std::string line = partial.substr(0, nl);
          partial.erase(0, nl + 1);
          if (onLine(line) && toChild >= 0 && written == input.size()) {
            ::close(toChild);
            toChild = -1;
          }
        }
      }
    }
    if (toChild >= 0)
      ::close(toChild);
    ::close(o[0]);
    ::close(e[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace e2e
