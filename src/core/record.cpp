#include "core/record.h"

#include <nlohmann/json.hpp>

namespace tolvane::record_detail {

using nlohmann::json;

Kind kindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return Kind::Null;
    case json::value_t::boolean:
      return Kind::Bool;
    case json::value_t::number_integer:
      return Kind::Signed;
    case json::value_t::number_unsigned:
      return Kind::Unsigned;
    case json::value_t::number_float:
      return Kind::Float;
    case json::value_t::string:
      return Kind::String;
    case json::value_t::array:
      return Kind::Array;
    case json::value_t::object:
      return Kind::Object;
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return Kind::Other;
}

const json* memberOf(const json& j, const char* key) {
  if (!j.is_object())
    return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

bool boolOf(const json& j) {
  return j.get<bool>();
}
int64_t signedOf(const json& j) {
  return j.get<int64_t>();
}
uint64_t unsignedOf(const json& j) {
  return j.get<uint64_t>();
}
double numberOf(const json& j) {
  return j.get<double>();
}
const std::string& stringOf(const json& j) {
  return j.get_ref<const std::string&>();
}
size_t sizeOf(const json& j) {
  return j.size();
}
const json& elementOf(const json& j, size_t i) {
  return j[i];
}

bool forEachMember(const json& j, void* ctx, MemberFn fn) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!fn(ctx, it.key(), it.value()))
      return false;
  }
  return true;
}

bool isNullJSON(const json& j) {
  return j.is_null();
}

const char* jsonKind(const json& j) {
  if (j.is_string())
    return "string";
  if (j.is_boolean())
    return "bool";
  if (j.is_number())
    return "number";
  if (j.is_array())
    return "array";
  if (j.is_object())
    return "object";
  return "null";
}

}  // namespace tolvane::record_detail
