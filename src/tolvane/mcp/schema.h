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
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"

namespace tolvane::mcp {

enum class SchemaUse { Input, Output };

struct SchemaProperty;

// A schema of the shape records give. Written as JSON, its members come in a fixed order:
// type, properties, required, items, additionalProperties, description, enum.
struct Schema {
  std::vector<std::string> types;          // one word, or several ("null" first); none: any value
  bool record = false;                     // a record: "properties" (even none), and nothing else
  std::vector<SchemaProperty> properties;  // in declaration order
  std::vector<std::string> required;
  std::shared_ptr<const Schema> items;   // a list's elements
  std::shared_ptr<const Schema> values;  // a map's values (additionalProperties)
  std::string description;
  std::vector<std::string> enumValues;

  // The property of that name, or nullptr.
  const Schema* property(std::string_view name) const;
  Schema* property(std::string_view name);
};

struct SchemaProperty {
  std::string name;
  Schema schema;
};

namespace schema_detail {

template <class T>
Schema typeSchema(SchemaUse use);

// {"type": "x"} becomes {"type": ["null", "x"]}; a schema without a type admits null already.
inline void admitNull(Schema& s) {
  if (s.types.empty())
    return;
  for (const auto& t : s.types) {
    if (t == "null")
      return;
  }
  s.types.insert(s.types.begin(), "null");
}

struct SchemaVisitor {
  SchemaUse use;
  std::vector<SchemaProperty> properties;
  std::vector<std::string> required;

  template <class T>
  void operator()(const char* key, T&, const char* description = nullptr, unsigned opts = kNoOpt) {
    Schema p = typeSchema<T>(use);
    const bool describe = use == SchemaUse::Input || (opts & kDescribeOutput);
    if (describe && description != nullptr && *description != '\0')
      p.description = description;
    properties.push_back({key, std::move(p)});
    if (!(opts & kOmitEmpty))
      required.emplace_back(key);
  }
};

template <class T>
Schema typeSchema(SchemaUse use) {
  using record_detail::isMap;
  using record_detail::isOptional;
  using record_detail::isVector;
  Schema s;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    // any value
  } else if constexpr (std::is_same_v<T, std::string>) {
    s.types = {"string"};
  } else if constexpr (std::is_same_v<T, bool>) {
    s.types = {"boolean"};
  } else if constexpr (std::is_integral_v<T>) {
    s.types = {"integer"};
  } else if constexpr (std::is_floating_point_v<T>) {
    s.types = {"number"};
  } else if constexpr (isOptional<T>::value) {
    s = typeSchema<typename T::value_type>(use);
    admitNull(s);
  } else if constexpr (isVector<T>::value) {
    s.types = {"null", "array"};
    s.items = std::make_shared<const Schema>(typeSchema<typename T::value_type>(use));
  } else if constexpr (isMap<T>::value) {
    s.types = {"object"};
    s.values = std::make_shared<const Schema>(typeSchema<typename T::mapped_type>(use));
  } else {
    static_assert(isRecord<T>::value, "a schema needs a record, a list, a map or a scalar");
    SchemaVisitor v{use, {}, {}};
    T probe{};
    probe.fields(v);
    s.types = {"object"};
    s.record = true;
    s.properties = std::move(v.properties);
    s.required = std::move(v.required);
    if constexpr (requires { T::kEnums; }) {
      for (const FieldEnum& e : T::kEnums)
        s.property(e.key)->enumValues = e.values;
    }
  }
  return s;
}

}  // namespace schema_detail

// The schema of a tool's input or output type. A top-level value must be an object: a
// record or a map.
template <class T>
Schema schemaOf(SchemaUse use) {
  static_assert(isRecord<T>::value || record_detail::isMap<T>::value,
                "a tool's input and output are JSON objects");
  return schema_detail::typeSchema<T>(use);
}

// Writes the schema as JSON.
void writeSchema(JSONWriter& w, const Schema& s);

// Checks a value against a schema (type, properties, required, additionalProperties,
// items). The error names the place and the problem: `missing required property "confirm"`,
// `unexpected property "x"`, `/port: expected integer, got string`.
Status validateValue(const Schema& schema, const nlohmann::json& value);

// The schema as hosts are shown it: every type a single word. Several model providers accept
// only single-typed schemas, so the null that lists and optional values admit (to tell
// "absent" from empty) is left to the argument checker, which still takes it.
Schema singleTyped(const Schema& schema);

// An output schema as hosts are shown it: only its type, and for a map the type of its
// values. The protocol makes output schemas optional and hosts do not hand them to the model,
// so what they cost is the listing's size, sent to every host; the result itself shows its
// shape, and the server checks every result against the whole schema before sending it.
Schema outlined(const Schema& schema);

}  // namespace tolvane::mcp
