// Tool-server input through a whole session of the protocol layer: the fuzzed bytes are what
// the client writes (one or more newline-delimited messages), the replies land in an
// in-memory file. The server holds local tools of its own, whose records cover every kind
// of field, and a document: nothing here reaches the network or the file system. Every
// reply is one JSON-RPC object, and neither a handler's exception nor a result that fails
// its own output schema ever reaches the client.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "fuzz_records.h"
#include "tolvane/mcp/server.h"
#include "tolvane/mcp/tools.h"

namespace {

using nlohmann::json;
using namespace tolvane;
using namespace tolvane::mcp;

Server* gServer = nullptr;
int gIn = -1;
int gOut = -1;

void registerFuzzTools(Server& s) {
  addTool<tolvane_fuzz::allKindsRecord, tolvane_fuzz::allKindsRecord>(
      s, "echo", ToolAnnotations{"", ToolClass::ReadOnly}, "Answers its arguments.",
      [](const CallContext&,
         tolvane_fuzz::allKindsRecord in) -> Result<tolvane_fuzz::allKindsRecord> {
        if (in.text == "fail")
          return fail("the handler failed");
        return in;
      },
      /*local=*/true);
  addTool<tolvane_fuzz::innerRecord, tolvane_fuzz::innerRecord>(
      s, "inner", ToolAnnotations{"", ToolClass::Change}, "Answers its arguments.",
      [](const CallContext&, tolvane_fuzz::innerRecord in) -> Result<tolvane_fuzz::innerRecord> {
        return in;
      },
      /*local=*/true);
  addTool<emptyInput, emptyOutput>(
      s, "nothing", ToolAnnotations{"", ToolClass::Destructive}, "Takes and answers nothing.",
      [](const CallContext&, emptyInput) -> Result<emptyOutput> { return emptyOutput{}; },
      /*local=*/true);
  s.addResource({"test://doc", "doc", "A document", "For the fuzzer.", "text/plain",
                 [](const CallContext&) -> Result<std::string> { return std::string("text"); }});
}

std::string readAll(int fd) {
  std::string out;
  char buf[1 << 16];
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    FUZZ_CHECK(n >= 0);
    if (n == 0)
      break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gServer = new Server(ServerOptions{"tolvane", "0.0.0-fuzz", 2});
  registerFuzzTools(*gServer);
  gIn = ::memfd_create("mcp-in", MFD_CLOEXEC);
  gOut = ::memfd_create("mcp-out", MFD_CLOEXEC);
  FUZZ_CHECK(gIn >= 0 && gOut >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_CHECK(::ftruncate(gIn, 0) == 0 && ::ftruncate(gOut, 0) == 0);
  for (size_t off = 0; off < size;) {
    const ssize_t n = ::pwrite(gIn, data + off, size - off, static_cast<off_t>(off));
    FUZZ_CHECK(n > 0);
    off += static_cast<size_t>(n);
  }
  FUZZ_CHECK(::lseek(gIn, 0, SEEK_SET) == 0 && ::lseek(gOut, 0, SEEK_SET) == 0);

  const Status served = gServer->serve(gIn, gOut);
  FUZZ_CHECK(served.has_value(), served.error().text());

  const std::string replies = readAll(gOut);
  size_t count = 0;
  for (size_t start = 0; start < replies.size();) {
    const size_t nl = replies.find('\n', start);
    FUZZ_CHECK(nl != std::string::npos, "a reply without its newline");
    const std::string line = replies.substr(start, nl - start);
    start = nl + 1;
    ++count;
    const json msg = json::parse(line, nullptr, false);
    FUZZ_CHECK(!msg.is_discarded() && msg.is_object(), line);
    FUZZ_CHECK(msg.value("jsonrpc", "") == "2.0", line);
    FUZZ_CHECK(msg.contains("id"), line);
    FUZZ_CHECK(msg.contains("result") != msg.contains("error"), line);
    if (msg.contains("error")) {
      const json& err = msg["error"];
      FUZZ_CHECK(err.is_object() && err.contains("code") && err["code"].is_number_integer(), line);
      const std::string text = err.value("message", "");
      FUZZ_CHECK(!text.starts_with("Internal error:"), line);
      FUZZ_CHECK(!text.starts_with("validating tool output"), line);
    }
  }
  // At most one reply per line of input (and nothing for notifications and answers).
  const std::string_view in = tolvane_fuzz::asText(data, size);
  const size_t lines = static_cast<size_t>(std::count(in.begin(), in.end(), '\n')) + 1;
  FUZZ_CHECK(count <= lines, std::to_string(count) + " replies to " + std::to_string(lines));
  return 0;
}
