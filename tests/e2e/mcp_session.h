// A fixture for the tool server: runs `tolvane mcp` signed in with the seed token, feeds it
// a session-based handshake and the test's requests, and reads the answers by id.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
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
  // the handshake's), closes its input, and returns every answer by id.
  std::map<int, nlohmann::json> session(const std::vector<nlohmann::json>& requests,
                                        RunOptions opts = {}) {
    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-11-25","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    for (const auto& r : requests)
      input += r.dump() + "\n";
    opts.stdin_text = input;
    opts.env["TOLVANE_TOKEN"] = emu().seedToken();
    RunResult r = run({"mcp"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    std::map<int, nlohmann::json> answers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      auto m = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(m.is_discarded()) << "not JSON on stdout: " << line;
      if (!m.is_discarded() && m.contains("id") && m["id"].is_number_integer())
        answers[m["id"].get<int>()] = m;
    }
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
};

}  // namespace e2e
