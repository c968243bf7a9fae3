// Commands that stay on this machine start without the libraries of the network, archive
// and hash code paths: the dynamic loader's own log (LD_DEBUG=libs, on standard error)
// names every library a run opens.
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

class StartupTest : public E2ETest {};

const char* const kLoadedOnDemand[] = {"libcurl.so.4", "libarchive.so.13", "libcrypto.so.3"};

TEST_F(StartupTest, LocalCommandsLoadNoTransportArchiveOrHashLibrary) {
  // The control: a command that calls the API does open libcurl, so the log is there to read.
  RunResult who =
      run({"whoami"}, {.env = {{"TOLVANE_TOKEN", emu().seedToken()}, {"LD_DEBUG", "libs"}}});
  ASSERT_EQ(who.exit_code, 0) << who.describe();
  ASSERT_NE(who.err.find("libcurl.so.4"), std::string::npos) << who.describe();

  const std::string app = home() + "/app";
  writeFile(app + "/package.json", R"({"name":"app","scripts":{"start":"node index.js"}})");
  writeFile(app + "/index.js", "require('http').createServer().listen(process.env.PORT);\n");
  const std::vector<std::vector<std::string>> local = {{"version"}, {"help"}, {"check", app}};
  for (const auto& args : local) {
    RunResult r = run(args, {.env = {{"LD_DEBUG", "libs"}}});
    ASSERT_EQ(r.exit_code, 0) << args[0] << "\n" << r.describe();
    for (const char* lib : kLoadedOnDemand)
      EXPECT_EQ(r.err.find(lib), std::string::npos) << args[0] << " loaded " << lib;
  }
}

}  // namespace
}  // namespace e2e
