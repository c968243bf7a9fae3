// One description per JSON record, read three ways. A record is a plain struct with a
// `fields` member template that names each member once:
//
//   struct serviceSummary {
//     std::string id, slug;
//     template <class V> void fields(V& v) {
//       v("id", id, "the service's id");
//       v("slug", slug, "the slug", kOmitEmpty);
//     }
//   };
//
// From it come the lenient decoder of API answers (unknown keys ignored, absent keys and
// values of another type keep the defaults, null leaves a field alone), the strict decoder
// of inputs (unknown keys and wrong types are errors that name them), and the encoder
// (declaration order, omit-empty rules as Go's encoding/json applies them).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tolvane {

// kOmitEmpty: left out of the encoding when empty (and optional in a tool's input schema).
// kDescribeOutput: the description also goes into a tool's output schema, where fields are
// otherwise left undescribed.
enum FieldOpt : unsigned { kNoOpt = 0, kOmitEmpty = 1, kDescribeOutput = 2 };

// A text field that takes one of a closed set of words. A record lists its sets in a static
// member `kEnums`; a tool's input schema names them as `enum`, so hosts offer the words and
// the field descriptions need not spell them out. The tool's handler still checks them.
struct FieldEnum {
  const char* key;
  std::vector<std::string> values;
};

template <class T, class = void>
struct isRecord : std::false_type {};
template <class T>
struct isRecord<T, std::void_t<decltype(&T::template fields<int>)>> : std::true_type {};

namespace record_detail {

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T>
struct isMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

// A JSON number as the integer type T, when it is a whole number that T can hold: a value
// out of range is refused rather than wrapped (or, from a float, cast with undefined result).
template <class T>
bool wholeNumber(const nlohmann::json& j, T& out) {
  using L = std::numeric_limits<T>;
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(L::max()))
      return false;
    out = static_cast<T>(v);
    return true;
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if constexpr (L::is_signed) {
      if (v < static_cast<std::int64_t>(L::min()) || v > static_cast<std::int64_t>(L::max()))
        return false;
    } else if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(L::max())) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  if (j.is_number_float()) {
    const double d = j.get<double>();
    const double hi = std::ldexp(1.0, L::digits);  // one past the largest value
    const double lo = L::is_signed ? -hi : 0.0;
    if (!(d >= lo && d < hi) || d != std::trunc(d))
      return false;
    out = static_cast<T>(d);
    return true;
  }
  return false;
}

// --- lenient ---------------------------------------------------------------

template <class T>
void lenient(const nlohmann::json& j, T& out);

struct LenientVisitor {
  const nlohmann::json& j;
  template <class T>
  void operator()(const char* key, T& member, const char* = nullptr, unsigned = kNoOpt) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
      return;
    lenient(*it, member);
  }
};

template <class T>
void lenient(const nlohmann::json& j, T& out) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string())
      out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean())
      out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    wholeNumber(j, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_number())
      out = j.get<T>();
  } else if constexpr (isOptional<T>::value) {
    typename T::value_type v{};
    lenient(j, v);
    out = std::move(v);
  } else if constexpr (isVector<T>::value) {
    if (!j.is_array())
      return;
    out.clear();
    for (const auto& e : j) {
      typename T::value_type v{};
      if (!e.is_null())
        lenient(e, v);
      out.push_back(std::move(v));
    }
  } else if constexpr (isMap<T>::value) {
    if (!j.is_object())
      return;
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      lenient(it.value(), v);
      out.emplace(it.key(), std::move(v));
    }
  } else {
    static_assert(isRecord<T>::value, "unsupported field type");
    if (!j.is_object())
      return;
    LenientVisitor v{j};
    out.fields(v);
  }
}

// --- encode ----------------------------------------------------------------

template <class T>
nlohmann::ordered_json encode(const T& v);

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (isVector<T>::value || isMap<T>::value) {
    return v.empty();
  } else {
    return false;  // a struct is never empty to omitempty
  }
}

struct EncodeVisitor {
  nlohmann::ordered_json& out;
  template <class T>
  void operator()(const char* key, const T& member, const char* = nullptr, unsigned opts = kNoOpt) {
    if ((opts & kOmitEmpty) && isEmptyValue(member))
      return;
    out[key] = encode(member);
  }
};

template <class T>
nlohmann::ordered_json encode(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return toOrderedJSON(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return nlohmann::ordered_json(v);
  } else if constexpr (isOptional<T>::value) {
    return v ? encode(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (isVector<T>::value) {
    // Go encodes a nil slice as null; our lists are values, so an empty one is [].
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v)
      a.push_back(encode(e));
    return a;
  } else if constexpr (isMap<T>::value) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v)
      o[k] = encode(e);
    return o;
  } else {
    static_assert(isRecord<T>::value, "unsupported field type");
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    EncodeVisitor ev{o};
    const_cast<T&>(v).fields(ev);  // the visitor only reads
    return o;
  }
}

// --- strict ----------------------------------------------------------------

template <class T>
Status strict(const nlohmann::json& j, T& out, const std::string& path);

inline std::string jsonKind(const nlohmann::json& j) {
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

inline tl::unexpected<Error> typeMismatch(const nlohmann::json& j, const std::string& path,
                                          const char* want) {
  return fail("json: cannot unmarshal " + jsonKind(j) + " into field \"" + path + "\" of type " +
              want);
}

struct KeyCollector {
  std::set<std::string> keys;
  template <class T>
  void operator()(const char* key, T&, const char* = nullptr, unsigned = kNoOpt) {
    keys.insert(key);
  }
};

struct StrictVisitor {
  const nlohmann::json& j;
  const std::string& path;
  Status status;
  template <class T>
  void operator()(const char* key, T& member, const char* = nullptr, unsigned = kNoOpt) {
    if (!status)
      return;
    auto it = j.find(key);
    if (it == j.end())
      return;
    status = strict(*it, member, path.empty() ? std::string(key) : path + "." + key);
  }
};

// Go's json.Decoder with DisallowUnknownFields: null leaves a field alone (an optional is
// reset), a value of another type or a key the record does not name is an error.
template <class T>
Status strict(const nlohmann::json& j, T& out, const std::string& path) {
  if (j.is_null()) {
    if constexpr (isOptional<T>::value)
      out.reset();
    return {};
  }
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string())
      return typeMismatch(j, path, "string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean())
      return typeMismatch(j, path, "bool");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!wholeNumber(j, out))
      return typeMismatch(j, path, "integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number())
      return typeMismatch(j, path, "number");
    out = j.get<T>();
  } else if constexpr (isOptional<T>::value) {
    typename T::value_type v{};
    TRY(strict(j, v, path));
    out = std::move(v);
  } else if constexpr (isVector<T>::value) {
    if (!j.is_array())
      return typeMismatch(j, path, "array");
    T items;
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      TRY(strict(j[i], v, path + "[" + std::to_string(i) + "]"));
      items.push_back(std::move(v));
    }
    out = std::move(items);
  } else if constexpr (isMap<T>::value) {
    if (!j.is_object())
      return typeMismatch(j, path, "object");
    T entries;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      TRY(strict(it.value(), v, path.empty() ? it.key() : path + "." + it.key()));
      entries.emplace(it.key(), std::move(v));
    }
    out = std::move(entries);
  } else {
    static_assert(isRecord<T>::value, "unsupported field type");
    if (!j.is_object())
      return typeMismatch(j, path, "object");
    KeyCollector known;
    out.fields(known);
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!known.keys.count(it.key()))
        return fail("json: unknown field \"" + it.key() + "\"");
    }
    StrictVisitor v{j, path, {}};
    out.fields(v);
    return v.status;
  }
  return {};
}

}  // namespace record_detail

// Reads an API answer into a record (or a list or map of records) leniently.
template <class T>
T decodeLenient(const nlohmann::json& j) {
  T out{};
  if (!j.is_null())
    record_detail::lenient(j, out);
  return out;
}

// Reads an input strictly (see record_detail::strict): unknown keys and values of the wrong
// type are errors that name them.
template <class T>
Result<T> decodeStrict(const nlohmann::json& j) {
  T out{};
  TRY(record_detail::strict(j, out, ""));
  return out;
}

// The record as JSON, members in declaration order.
template <class T>
nlohmann::ordered_json encodeRecord(const T& v) {
  return record_detail::encode(v);
}

}  // namespace tolvane
