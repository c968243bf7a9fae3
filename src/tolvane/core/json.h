// JSON output that matches Go's encoding/json: sorted object members, two-space indent,
// "<", ">", "&", U+2028 and U+2029 escaped, numbers through float64, invalid UTF-8 as U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tolvane/core/error.h"

namespace tolvane {

struct JSONEncodeOptions {
  bool escapeHTML = true;
  std::string indent = "  ";  // empty: compact
};

// Encodes a value the way json.MarshalIndent(v, "", "  ") does (no trailing newline).
std::string encodeJSON(const nlohmann::json& v, const JSONEncodeOptions& opts = {});

// json.Unmarshal into interface{}: parses text, replacing invalid UTF-8 and unpaired
// surrogate escapes with U+FFFD; numbers become doubles. The error text is Go's.
Result<nlohmann::json> decodeJSON(std::string_view text);

// Quotes one string as a JSON string literal with Go's escapes.
std::string encodeJSONString(std::string_view s, bool escapeHTML = true);

}  // namespace tolvane
