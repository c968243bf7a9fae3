// The tool-argument checker on fuzzed JSON, against the schemas of a few records. What the
// checker lets through, the strict decoder behind every tool must take; what any record
// encodes to, read back as the server reads a result, the checker must accept as that
// record's output (or the server would answer its own result with an internal error).
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "fuzz_check.h"
#include "fuzz_records.h"
#include "tolvane/deploy/config.h"
#include "tolvane/mcp/schema.h"
#include "tolvane/mcp/tools.h"

namespace {

using nlohmann::json;
using tolvane::mcp::Schema;
using tolvane::mcp::schemaOf;
using tolvane::mcp::SchemaUse;
using tolvane::mcp::validateValue;

template <class T>
void check(const json& value) {
  static const Schema input = schemaOf<T>(SchemaUse::Input);
  static const Schema output = schemaOf<T>(SchemaUse::Output);

  const auto verdict = validateValue(input, value);
  if (verdict) {
    auto decoded = tolvane::decodeStrict<T>(value);
    // The schema gives integers no bounds; a whole number outside the field's type is the
    // decoder's to refuse, with an error the agent reads.
    const bool outOfRange = !decoded && decoded.error().text().ends_with("of type integer");
    FUZZ_CHECK(decoded.has_value() || outOfRange,
               value.dump() + "\n" + (decoded ? "" : decoded.error().text()));
  } else {
    FUZZ_CHECK(!verdict.error().text().empty());
  }

  const std::string encoded =
      tolvane::encodeRecord(tolvane::decodeLenient<T>(value), tolvane::JSONEncodeOptions{true, ""});
  const json sent = tolvane::parseJSON(encoded);
  FUZZ_CHECK(!sent.is_discarded(), encoded);
  const auto outOK = validateValue(output, sent);
  FUZZ_CHECK(outOK.has_value(), encoded + "\n" + outOK.error().text());
  const auto inOK = validateValue(input, sent);
  FUZZ_CHECK(inOK.has_value(), encoded + "\n" + inOK.error().text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = tolvane::decodeJSON(tolvane_fuzz::asText(data, size));
  if (!value)
    return 0;
  check<tolvane_fuzz::allKindsRecord>(*value);
  check<tolvane_fuzz::innerRecord>(*value);
  check<tolvane::deployConfig>(*value);
  check<tolvane::templateSummary>(*value);
  check<tolvane::mcp::internalAddress>(*value);
  check<std::map<std::string, tolvane_fuzz::innerRecord>>(*value);
  return 0;
}
