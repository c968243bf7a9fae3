#include "tolvane/mcp/schema.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"

namespace tolvane::mcp {

namespace {

using nlohmann::ordered_json;

template <class J>
std::string kindOf(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      return std::isfinite(d) && std::floor(d) == d ? "integer" : "number";
    }
    default:
      return "integer";
  }
}

template <class J>
bool hasType(const J& v, const std::string& type) {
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

template <class J>
Status check(const ordered_json& schema, const J& v, const std::string& path) {
  if (schema.is_boolean()) {
    if (!schema.get<bool>())
      return fail(at(path) + "no value is allowed here");
    return {};
  }
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    std::string want;
    if (t->is_string()) {
      want = t->get<std::string>();
      ok = hasType(v, want);
    } else {
      for (const auto& each : *t) {
        if (!want.empty())
          want += " or ";
        want += each.get<std::string>();
        ok = ok || hasType(v, each.get<std::string>());
      }
    }
    if (!ok)
      return fail(at(path) + "expected " + want + ", got " + kindOf(v));
  }
  if (v.is_object()) {
    if (auto req = schema.find("required"); req != schema.end()) {
      for (const auto& key : *req) {
        if (!v.contains(key.get<std::string>())) {
          return fail(at(path) + "missing required property " + goQuote(key.get<std::string>()));
        }
      }
    }
    auto props = schema.find("properties");
    auto extra = schema.find("additionalProperties");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string sub = path + "/" + it.key();
      if (props != schema.end()) {
        if (auto p = props->find(it.key()); p != props->end()) {
          TRY(check(*p, it.value(), sub));
          continue;
        }
      }
      if (extra == schema.end())
        continue;
      if (extra->is_boolean() && !extra->template get<bool>())
        return fail(at(path) + "unexpected property " + goQuote(it.key()));
      TRY(check(*extra, it.value(), sub));
    }
  } else if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < v.size(); ++i)
        TRY(check(*items, v[i], path + "/" + std::to_string(i)));
    }
  }
  return {};
}

}  // namespace

ordered_json singleTyped(const ordered_json& schema) {
  if (!schema.is_object())
    return schema;
  ordered_json out = ordered_json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const ordered_json& v = it.value();
    if (key == "type" && v.is_array()) {
      ordered_json kept = ordered_json::array();
      for (const auto& t : v) {
        if (t != "null")
          kept.push_back(t);
      }
      out[key] = kept.size() == 1 ? kept[0] : kept;
    } else if (key == "properties" && v.is_object()) {
      ordered_json props = ordered_json::object();
      for (auto p = v.begin(); p != v.end(); ++p)
        props[p.key()] = singleTyped(p.value());
      out[key] = std::move(props);
    } else if (key == "items" || key == "additionalProperties") {
      out[key] = singleTyped(v);
    } else {
      out[key] = v;
    }
  }
  return out;
}

ordered_json outlined(const ordered_json& schema) {
  if (!schema.is_object())
    return schema;
  ordered_json out = ordered_json::object();
  if (auto type = schema.find("type"); type != schema.end())
    out["type"] = *type;
  // A map's values keep their type: that is all a map says.
  if (auto extra = schema.find("additionalProperties"); extra != schema.end() && extra->is_object())
    out["additionalProperties"] = outlined(*extra);
  return out;
}

Status validateValue(const ordered_json& schema, const nlohmann::json& value) {
  return check(schema, value, "");
}

Status validateValue(const ordered_json& schema, const ordered_json& value) {
  return check(schema, value, "");
}

}  // namespace tolvane::mcp
