// Command-line flags and KEY=VALUE items. The input is the argument list, NUL-separated,
// parsed by a flag set shaped like the deploy command's; the positional arguments and the
// repeatable -env values then go through parseKV.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/flags.h"
#include "core/gofmt.h"
#include "fuzz_check.h"

namespace {

using tolvane::FlagSet;

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty())
    return args;
  size_t start = 0;
  for (;;) {
    const size_t nul = text.find('\0', start);
    args.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos)
      break;
    start = nul + 1;
  }
  return args;
}

// parseKV against its contract: the first item without "=" or with an empty key is named
// in the error; otherwise each key holds the value after the first "=" of its last item.
void checkKV(const std::vector<std::string>& items) {
  auto got = tolvane::parseKV(items);
  std::map<std::string, std::string> want;
  for (const auto& item : items) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      FUZZ_CHECK(!got, "accepted " + item);
      FUZZ_CHECK(got.error().text() == "invalid KEY=VALUE: " + tolvane::goQuote(item),
                 got.error().text());
      return;
    }
    want[item.substr(0, eq)] = item.substr(eq + 1);
  }
  FUZZ_CHECK(got.has_value(), got.error().text());
  FUZZ_CHECK(*got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> argv = splitArgs(tolvane_fuzz::asText(data, size));

  FlagSet fs("deploy");
  std::string* service = fs.String("service", "", "name of the service");
  fs.String("framework", "auto", "stack to build with (auto = detect): node, nextjs");
  bool* yes = fs.Bool("yes", false, "assume yes: skip confirmation prompts");
  fs.Bool("y", false, "shorthand for -yes");
  fs.Int("port", 0, "in-container port (default: the built app's $PORT)");
  tolvane::StringList* env = fs.List("env", "environment variable KEY=VALUE (repeatable)");
  fs.Int("tail", 200, "number of log lines to show");
  fs.Bool("private", false, "make the service private (only reachable with an access `token`)");
  fs.String("region", "local", "where to deploy:\n  local  - this machine\n  remote - elsewhere");
  std::ostringstream out;
  fs.setOutput(&out);

  const auto st = fs.parse(argv);
  const std::string usage = fs.usage();
  if (st) {
    FUZZ_CHECK(out.str().empty(), out.str());
  } else if (tolvane::isHelpError(st.error())) {
    FUZZ_CHECK(out.str() == usage, out.str());
  } else {
    // One error line, then the usage block.
    FUZZ_CHECK(out.str() == st.error().text() + "\n" + usage, out.str());
  }
  // What is left is a suffix of the arguments, the lone "--" that ended the flags excepted.
  const auto& rest = fs.args();
  FUZZ_CHECK(rest.size() <= argv.size());
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), argv.end() - static_cast<long>(rest.size())));
  const auto& visited = fs.visited();
  FUZZ_CHECK(std::is_sorted(visited.begin(), visited.end()));
  FUZZ_CHECK(std::adjacent_find(visited.begin(), visited.end()) == visited.end());
  for (const auto& name : visited)
    FUZZ_CHECK(fs.isSet(name), name);
  if (!fs.isSet("service"))
    FUZZ_CHECK(service->empty());
  if (!fs.isSet("yes"))
    FUZZ_CHECK(!*yes);

  checkKV(env->items);
  checkKV(rest);
  checkKV(argv);

  // A set with no flags and no name: everything is an unknown flag or a positional argument.
  FlagSet bare("");
  std::ostringstream bareOut;
  bare.setOutput(&bareOut);
  if (auto bst = bare.parse(argv); !bst && !tolvane::isHelpError(bst.error()))
    FUZZ_CHECK(bareOut.str() == bst.error().text() + "\nUsage:\n", bareOut.str());
  return 0;
}
