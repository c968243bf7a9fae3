#include "tolvane/mcp/schema.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/gofmt.h"

namespace tolvane::mcp {

namespace {

using nlohmann::json;

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) && std::floor(d) == d ? "integer" : "number";
    }
    default:
      return "integer";
  }
}

bool hasType(const json& v, const std::string& type) {
  if (type == "null")
    return v.is_null();
  if (type == "boolean")
    return v.is_boolean();
  if (type == "string")
    return v.is_string();
  if (type == "array")
    return v.is_array();
  if (type == "object")
    return v.is_object();
  if (type == "number")
    return v.is_number();
  if (type == "integer")
    return kindOf(v) == "integer";
  return false;
}

// "/a/b: " for a nested place, nothing at the top.
std::string at(const std::string& path) {
  return path.empty() ? "" : path + ": ";
}

Status check(const Schema& schema, const json& v, const std::string& path) {
  if (!schema.types.empty()) {
    bool ok = false;
    std::string want;
    for (const auto& each : schema.types) {
      if (!want.empty())
        want += " or ";
      want += each;
      ok = ok || hasType(v, each);
    }
    if (!ok)
      return fail(at(path) + "expected " + want + ", got " + kindOf(v));
  }
  if (v.is_object()) {
    for (const auto& key : schema.required) {
      if (!v.contains(key))
        return fail(at(path) + "missing required property " + goQuote(key));
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string sub = path + "/" + it.key();
      if (const Schema* p = schema.property(it.key())) {
        TRY(check(*p, it.value(), sub));
        continue;
      }
      if (schema.record)
        return fail(at(path) + "unexpected property " + goQuote(it.key()));
      if (schema.values)
        TRY(check(*schema.values, it.value(), sub));
    }
  } else if (v.is_array()) {
    if (schema.items) {
      for (size_t i = 0; i < v.size(); ++i)
        TRY(check(*schema.items, v[i], path + "/" + std::to_string(i)));
    }
  }
  return {};
}

void writeTypes(JSONWriter& w, const std::vector<std::string>& types) {
  if (types.size() == 1) {
    w.string(types[0]);
    return;
  }
  w.beginArray();
  for (const auto& t : types)
    w.string(t);
  w.endArray();
}

}  // namespace

const Schema* Schema::property(std::string_view name) const {
  for (const auto& p : properties) {
    if (p.name == name)
      return &p.schema;
  }
  return nullptr;
}

Schema* Schema::property(std::string_view name) {
  return const_cast<Schema*>(std::as_const(*this).property(name));
}

void writeSchema(JSONWriter& w, const Schema& s) {
  w.beginObject();
  if (!s.types.empty())
    writeTypes(w.key("type"), s.types);
  if (s.record) {
    w.key("properties").beginObject();
    for (const auto& p : s.properties) {
      w.key(p.name);
      writeSchema(w, p.schema);
    }
    w.endObject();
    if (!s.required.empty()) {
      w.key("required").beginArray();
      for (const auto& r : s.required)
        w.string(r);
      w.endArray();
    }
  }
  if (s.items)
    writeSchema(w.key("items"), *s.items);
  if (s.record) {
    w.key("additionalProperties").boolean(false);
  } else if (s.values) {
    writeSchema(w.key("additionalProperties"), *s.values);
  }
  if (!s.description.empty())
    w.key("description").string(s.description);
  if (!s.enumValues.empty()) {
    w.key("enum").beginArray();
    for (const auto& e : s.enumValues)
      w.string(e);
    w.endArray();
  }
  w.endObject();
}

Schema singleTyped(const Schema& schema) {
  Schema out = schema;
  if (out.types.size() > 1) {
    std::erase(out.types, "null");
  }
  for (auto& p : out.properties)
    p.schema = singleTyped(p.schema);
  if (out.items)
    out.items = std::make_shared<const Schema>(singleTyped(*out.items));
  if (out.values)
    out.values = std::make_shared<const Schema>(singleTyped(*out.values));
  return out;
}

Schema outlined(const Schema& schema) {
  Schema out;
  out.types = schema.types;
  // A map's values keep their type: that is all a map says.
  if (schema.values)
    out.values = std::make_shared<const Schema>(outlined(*schema.values));
  return out;
}

Status validateValue(const Schema& schema, const json& value) {
  return check(schema, value, "");
}

}  // namespace tolvane::mcp
