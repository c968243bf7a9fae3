// The tolvane.json loader on fuzzed file contents, written to a file in a private temporary
// directory (the loader takes a directory). Where it accepts a file, the record is what the
// strict record reader makes of the same JSON value, and its checks held.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "scratch_dir.h"
#include "tolvane/core/json.h"
#include "tolvane/core/record.h"
#include "tolvane/deploy/deploy_config.h"

namespace {

std::string gDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = tolvane_fuzz::makeScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tolvane_fuzz::asText(data, size);
  tolvane_fuzz::writeScratchFile(gDir + "/tolvane.json", text);
  auto loaded = tolvane::loadDeployConfig(gDir);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().text().starts_with("tolvane.json: "), loaded.error().text());
    return 0;
  }
  FUZZ_CHECK(loaded->found);
  const tolvane::deployConfig& cfg = loaded->config;
  FUZZ_CHECK(cfg.port >= 0 && cfg.port <= 65535);
  FUZZ_CHECK(cfg.healthPath.empty() || cfg.healthPath[0] == '/', cfg.healthPath);

  // A file that is one JSON value and nothing else reads the same through the record reader.
  if (auto whole = tolvane::decodeJSON(text)) {
    // The generic decoder turns numbers into doubles; the loader keeps integers exact. Compare
    // on the exact parse where it succeeds (it refuses what decodeJSON repairs).
    nlohmann::json exact = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json& j = exact.is_discarded() ? *whole : exact;
    auto strict = tolvane::decodeStrict<tolvane::deployConfig>(j);
    FUZZ_CHECK(strict.has_value(), strict.error().text());
    FUZZ_CHECK(*strict == cfg, tolvane::encodeJSON(tolvane::encodeRecord(*strict)) + "\nloader:\n" +
                                   tolvane::encodeJSON(tolvane::encodeRecord(cfg)));
  }
  return 0;
}
