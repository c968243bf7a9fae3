// JSON that matches Go's encoding/json: sorted object members, two-space indent, "<", ">",
// "&", U+2028 and U+2029 escaped, numbers through float64, invalid UTF-8 as \ufffd.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_depth.h"

namespace tolvane {

struct JSONEncodeOptions {
  bool escapeHTML = true;
  std::string indent = "  ";  // empty: compact
};

// Encodes a value the way json.MarshalIndent(v, "", "  ") does (no trailing newline).
// Floating-point values print as Go prints a float64 (42, 0.1, 1e+21, 1e-7); integer
// values print exactly. NaN and infinities, which Go refuses, are written as null here;
// marshalJSON reports them instead.
std::string encodeJSON(const nlohmann::json& v, const JSONEncodeOptions& opts = {});

// The same encoding for records: members in the order they were inserted (declaration
// order, as Go writes a struct), nested maps too, since ordered_json keeps what it is given.
std::string encodeJSON(const nlohmann::ordered_json& v, const JSONEncodeOptions& opts = {});

// encodeJSON that fails like json.Marshal on NaN or an infinity
// ("json: unsupported value: NaN").
Result<std::string> marshalJSON(const nlohmann::json& v, const JSONEncodeOptions& opts = {});

// json.Unmarshal into interface{}: parses text, replacing invalid UTF-8 and unpaired
// surrogate escapes with U+FFFD; numbers become doubles. The error text is Go's; nesting
// deeper than kMaxJSONDepth is refused as Go's scanner words its own limit
// ("invalid character '[' exceeded max depth").
Result<nlohmann::json> decodeJSON(std::string_view text);

// Only the syntax check of decodeJSON (json.Valid with Go's error text): numbers out of
// float64's range pass, since a reader that keeps their text decides about them.
Status validateJSON(std::string_view text);

// nlohmann::json::parse(text, nullptr, false) for text from outside: the same strict
// grammar and values, no exception, a discarded value for text it refuses, and a value
// nested deeper than kMaxJSONDepth refused too.
nlohmann::json parseJSON(std::string_view text);

// parseJSON for a message whose envelope must still be read when a part of it is too deep:
// each container below kMaxJSONDepth is left out (an object's member with it), the rest
// is kept, and *pruned tells whether anything was left out.
nlohmann::json parseJSONPruned(std::string_view text, bool* pruned);

// The same value as an ordered_json, members in the map's (sorted) order, without the
// recursion of a converting copy; NaN, infinities and discarded values become null.
nlohmann::ordered_json toOrderedJSON(const nlohmann::json& v);

// Quotes one string as a JSON string literal with Go's escapes.
std::string encodeJSONString(std::string_view s, bool escapeHTML = true);

}  // namespace tolvane
