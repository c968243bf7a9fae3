// The tolvane.json loader on fuzzed file contents, written to a file in a private temporary
// directory (the loader takes a directory). Where it accepts a file, the record is what the
// strict record reader makes of the same JSON value, and its checks held.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "scratch_dir.h"
#include "tolvane/deploy/config.h"

namespace {

std::string gDir;

// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD, as the
// decoders do inside strings.
std::string repairedUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    const size_t w = tolvane::utf8::decode(text, i, &r);
    tolvane::utf8::append(out, r);  // an invalid byte decodes as U+FFFD
    i += w;
  }
  return out;
}

// Whether some object of the text may name a key twice. Go decodes a repeated key into a
// map by adding to the map it already holds, which the loader does too, while the generic
// parse keeps only the last value: the two then rightly differ. Keys are compared as the
// decoders see them (invalid bytes repaired); a text the generic parser cannot read even
// then (a lone surrogate escape) counts as repeating.
bool repeatsAKey(std::string_view text) {
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  nlohmann::json::parser_callback_t see = [&](int, nlohmann::json::parse_event_t event,
                                              nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open.emplace_back();
    } else if (event == E::object_end && !open.empty()) {
      open.pop_back();
    } else if (event == E::key && !open.empty()) {
      repeated = repeated || !open.back().insert(parsed.get<std::string>()).second;
    }
    return true;
  };
  const nlohmann::json parsed = nlohmann::json::parse(repairedUTF8(text), see, false);
  return repeated || parsed.is_discarded();
}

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
  if (auto whole = tolvane::decodeJSON(text); whole && !repeatsAKey(text)) {
    // The generic decoder turns numbers into doubles; the loader keeps integers exact. Compare
    // on the exact parse where it succeeds (it refuses what decodeJSON repairs).
    nlohmann::json exact = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json& j = exact.is_discarded() ? *whole : exact;
    auto strict = tolvane::decodeStrict<tolvane::deployConfig>(j);
    FUZZ_CHECK(strict.has_value(), strict.error().text());
    FUZZ_CHECK(*strict == cfg,
               tolvane::encodeRecord(*strict) + "\nloader:\n" + tolvane::encodeRecord(cfg));
  }
  return 0;
}
