// JSON Schemas of tool inputs and outputs, derived from the record descriptions of
// core/record.h, and the checker that holds arguments and results against them.
//
// A record becomes an object schema with one property per field (its JSON key), required
// unless the field is omitted when empty, and no other properties allowed. Text is a string,
// whole numbers integer, fractional numbers number, true/false boolean; lists and optional
// values also admit null (so an optional boolean tells "absent" from false); maps are objects
// whose values follow the mapped type. Input schemas carry the field descriptions; output
// schemas only those marked kDescribeOutput.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace tolvane::mcp {

enum class SchemaUse { Input, Output };

namespace schema_detail {

using nlohmann::ordered_json;

template <class T>
ordered_json typeSchema(SchemaUse use);

// {"type": "x"} becomes {"type": ["null", "x"]}; a schema without a type admits null already.
inline void admitNull(ordered_json& s) {
  auto it = s.find("type");
  if (it == s.end())
    return;
  if (it->is_string()) {
    *it = ordered_json::array({"null", it->get<std::string>()});
  } else if (it->is_array()) {
    for (const auto& t : *it) {
      if (t == "null")
        return;
    }
    it->insert(it->begin(), "null");
  }
}

struct SchemaVisitor {
  SchemaUse use;
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();

  template <class T>
  void operator()(const char* key, T&, const char* description = nullptr, unsigned opts = kNoOpt) {
    ordered_json p = typeSchema<T>(use);
    const bool describe = use == SchemaUse::Input || (opts & kDescribeOutput);
    if (describe && description != nullptr && *description != '\0')
      p["description"] = description;
    properties[key] = std::move(p);
    if (!(opts & kOmitEmpty))
      required.push_back(key);
  }
};

template <class T>
ordered_json typeSchema(SchemaUse use) {
  using record_detail::isMap;
  using record_detail::isOptional;
  using record_detail::isVector;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return ordered_json::object();  // any value
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (isOptional<T>::value) {
    ordered_json s = typeSchema<typename T::value_type>(use);
    admitNull(s);
    return s;
  } else if constexpr (isVector<T>::value) {
    ordered_json s = {{"type", ordered_json::array({"null", "array"})}};
    s["items"] = typeSchema<typename T::value_type>(use);
    return s;
  } else if constexpr (isMap<T>::value) {
    ordered_json s = {{"type", "object"}};
    s["additionalProperties"] = typeSchema<typename T::mapped_type>(use);
    return s;
  } else {
    static_assert(isRecord<T>::value, "a schema needs a record, a list, a map or a scalar");
    SchemaVisitor v{use};
    T probe{};
    probe.fields(v);
    if constexpr (requires { T::kEnums; }) {
      for (const FieldEnum& e : T::kEnums)
        v.properties.at(e.key)["enum"] = e.values;
    }
    ordered_json s = {{"type", "object"}};
    s["properties"] = std::move(v.properties);
    if (!v.required.empty())
      s["required"] = std::move(v.required);
    s["additionalProperties"] = false;
    return s;
  }
}

}  // namespace schema_detail

// The schema of a tool's input or output type. A top-level value must be an object: a
// record or a map.
template <class T>
nlohmann::ordered_json schemaOf(SchemaUse use) {
  static_assert(isRecord<T>::value || record_detail::isMap<T>::value,
                "a tool's input and output are JSON objects");
  return schema_detail::typeSchema<T>(use);
}

// Checks a value against a schema of the shape schemaOf produces (type, properties,
// required, additionalProperties, items). The error names the place and the problem:
// `missing required property "confirm"`, `unexpected property "x"`,
// `/port: expected integer, got string`.
Status validateValue(const nlohmann::ordered_json& schema, const nlohmann::json& value);
Status validateValue(const nlohmann::ordered_json& schema, const nlohmann::ordered_json& value);

// The schema as hosts are shown it: every type a single word. Several model providers accept
// only single-typed schemas, so the null that lists and optional values admit (to tell
// "absent" from empty) is left to the argument checker, which still takes it.
nlohmann::ordered_json singleTyped(const nlohmann::ordered_json& schema);

// An output schema as hosts are shown it: only its type, and for a map the type of its
// values. The protocol makes output schemas optional and hosts do not hand them to the model,
// so what they cost is the listing's size, sent to every host; the result itself shows its
// shape, and the server checks every result against the whole schema before sending it.
nlohmann::ordered_json outlined(const nlohmann::ordered_json& schema);

}  // namespace tolvane::mcp
