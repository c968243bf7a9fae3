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
// (declaration order, omit-empty rules as Go's encoding/json applies them, written into a
// JSONWriter).
//
// Only the declarations of nlohmann::json are needed here: the templates read values through
// the few functions of record_detail below, so a unit that only describes or converts records
// does not parse the library. A record with a nlohmann::json member, or a unit that builds
// values, includes <nlohmann/json.hpp> itself.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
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

// --- reading a value (defined in record.cpp) -------------------------------------------

// What a JSON value holds. Other stands for what no JSON text gives (a discarded value).
enum class Kind : unsigned char {
  Null,
  Bool,
  Signed,
  Unsigned,
  Float,
  String,
  Array,
  Object,
  Other
};
Kind kindOf(const nlohmann::json& j);
// The member named key of an object, or nullptr (also when j is no object).
const nlohmann::json* memberOf(const nlohmann::json& j, const char* key);
bool boolOf(const nlohmann::json& j);
int64_t signedOf(const nlohmann::json& j);
uint64_t unsignedOf(const nlohmann::json& j);
double numberOf(const nlohmann::json& j);  // any of the three number kinds
const std::string& stringOf(const nlohmann::json& j);
size_t sizeOf(const nlohmann::json& j);  // elements of an array
const nlohmann::json& elementOf(const nlohmann::json& j, size_t i);
// Calls fn for each member of an object in key order until it returns false; false then.
using MemberFn = bool (*)(void* ctx, const std::string& key, const nlohmann::json& value);
bool forEachMember(const nlohmann::json& j, void* ctx, MemberFn fn);

template <class F>
bool eachMember(const nlohmann::json& j, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return forEachMember(j, &f, [](void* ctx, const std::string& k, const nlohmann::json& v) {
    return static_cast<bool>((*static_cast<Fn*>(ctx))(k, v));
  });
}

inline bool isNumber(Kind k) {
  return k == Kind::Signed || k == Kind::Unsigned || k == Kind::Float;
}

// A JSON number as the integer type T, when it is a whole number that T can hold: a value
// out of range is refused rather than wrapped (or, from a float, cast with undefined result).
template <class T>
bool wholeNumber(const nlohmann::json& j, T& out) {
  using L = std::numeric_limits<T>;
  const Kind k = kindOf(j);
  if (k == Kind::Unsigned) {
    const uint64_t v = unsignedOf(j);
    if (v > static_cast<uint64_t>(L::max()))
      return false;
    out = static_cast<T>(v);
    return true;
  }
  if (k == Kind::Signed) {
    const int64_t v = signedOf(j);
    if constexpr (L::is_signed) {
      if (v < static_cast<int64_t>(L::min()) || v > static_cast<int64_t>(L::max()))
        return false;
    } else if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(L::max())) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  if (k == Kind::Float) {
    const double d = numberOf(j);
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
    const nlohmann::json* m = memberOf(j, key);
    if (m == nullptr || kindOf(*m) == Kind::Null)
      return;
    lenient(*m, member);
  }
};

template <class T>
void lenient(const nlohmann::json& j, T& out) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kindOf(j) == Kind::String)
      out = stringOf(j);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (kindOf(j) == Kind::Bool)
      out = boolOf(j);
  } else if constexpr (std::is_integral_v<T>) {
    wholeNumber(j, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (isNumber(kindOf(j)))
      out = static_cast<T>(numberOf(j));
  } else if constexpr (isOptional<T>::value) {
    typename T::value_type v{};
    lenient(j, v);
    out = std::move(v);
  } else if constexpr (isVector<T>::value) {
    if (kindOf(j) != Kind::Array)
      return;
    out.clear();
    const size_t n = sizeOf(j);
    for (size_t i = 0; i < n; ++i) {
      const nlohmann::json& e = elementOf(j, i);
      typename T::value_type v{};
      if (kindOf(e) != Kind::Null)
        lenient(e, v);
      out.push_back(std::move(v));
    }
  } else if constexpr (isMap<T>::value) {
    if (kindOf(j) != Kind::Object)
      return;
    out.clear();
    eachMember(j, [&out](const std::string& k, const nlohmann::json& e) {
      typename T::mapped_type v{};
      lenient(e, v);
      out.emplace(k, std::move(v));
      return true;
    });
  } else {
    static_assert(isRecord<T>::value, "unsupported field type");
    if (kindOf(j) != Kind::Object)
      return;
    LenientVisitor v{j};
    out.fields(v);
  }
}

// --- encode ----------------------------------------------------------------

bool isNullJSON(const nlohmann::json& j);

template <class T>
void write(JSONWriter& w, const T& v);

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return isNullJSON(v);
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

struct WriteVisitor {
  JSONWriter& w;
  template <class T>
  void operator()(const char* key, const T& member, const char* = nullptr, unsigned opts = kNoOpt) {
    if ((opts & kOmitEmpty) && isEmptyValue(member))
      return;
    w.key(key);
    write(w, member);
  }
};

template <class T>
void write(JSONWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (isOptional<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (isVector<T>::value) {
    // Go encodes a nil slice as null; our lists are values, so an empty one is [].
    w.beginArray();
    for (const auto& e : v)
      write(w, e);
    w.endArray();
  } else if constexpr (isMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else {
    static_assert(isRecord<T>::value, "unsupported field type");
    w.beginObject();
    WriteVisitor wv{w};
    const_cast<T&>(v).fields(wv);  // the visitor only reads
    w.endObject();
  }
}

// --- strict ----------------------------------------------------------------

template <class T>
Status strict(const nlohmann::json& j, T& out, const std::string& path);

// Go's name for the kind of a value in its errors.
const char* jsonKind(const nlohmann::json& j);

inline tl::unexpected<Error> typeMismatch(const nlohmann::json& j, const std::string& path,
                                          const char* want) {
  return fail(std::string("json: cannot unmarshal ") + jsonKind(j) + " into field \"" + path +
              "\" of type " + want);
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
    const nlohmann::json* m = memberOf(j, key);
    if (m == nullptr)
      return;
    status = strict(*m, member, path.empty() ? std::string(key) : path + "." + key);
  }
};

// Go's json.Decoder with DisallowUnknownFields: null leaves a field alone (an optional is
// reset), a value of another type or a key the record does not name is an error.
template <class T>
Status strict(const nlohmann::json& j, T& out, const std::string& path) {
  const Kind kind = kindOf(j);
  if (kind == Kind::Null) {
    if constexpr (isOptional<T>::value)
      out.reset();
    return {};
  }
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind != Kind::String)
      return typeMismatch(j, path, "string");
    out = stringOf(j);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (kind != Kind::Bool)
      return typeMismatch(j, path, "bool");
    out = boolOf(j);
  } else if constexpr (std::is_integral_v<T>) {
    if (!wholeNumber(j, out))
      return typeMismatch(j, path, "integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!isNumber(kind))
      return typeMismatch(j, path, "number");
    out = static_cast<T>(numberOf(j));
  } else if constexpr (isOptional<T>::value) {
    typename T::value_type v{};
    TRY(strict(j, v, path));
    out = std::move(v);
  } else if constexpr (isVector<T>::value) {
    if (kind != Kind::Array)
      return typeMismatch(j, path, "array");
    T items;
    const size_t n = sizeOf(j);
    for (size_t i = 0; i < n; ++i) {
      typename T::value_type v{};
      TRY(strict(elementOf(j, i), v, path + "[" + std::to_string(i) + "]"));
      items.push_back(std::move(v));
    }
    out = std::move(items);
  } else if constexpr (isMap<T>::value) {
    if (kind != Kind::Object)
      return typeMismatch(j, path, "object");
    T entries;
    Status st;
    eachMember(j, [&](const std::string& k, const nlohmann::json& e) {
      typename T::mapped_type v{};
      st = strict(e, v, path.empty() ? k : path + "." + k);
      if (!st)
        return false;
      entries.emplace(k, std::move(v));
      return true;
    });
    TRY(st);
    out = std::move(entries);
  } else {
    static_assert(isRecord<T>::value, "unsupported field type");
    if (kind != Kind::Object)
      return typeMismatch(j, path, "object");
    KeyCollector known;
    out.fields(known);
    std::string unknown;
    const bool allKnown = eachMember(j, [&](const std::string& k, const nlohmann::json&) {
      if (known.keys.count(k))
        return true;
      unknown = k;
      return false;
    });
    if (!allKnown)
      return fail("json: unknown field \"" + unknown + "\"");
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
  if (record_detail::kindOf(j) != record_detail::Kind::Null)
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

// Writes a record (or a list or map of them, or a scalar) into w, members in declaration
// order.
template <class T>
void writeRecord(JSONWriter& w, const T& v) {
  record_detail::write(w, v);
}

// The record as JSON text, members in declaration order, as encodeJSON writes a value
// (indented unless the options say otherwise).
template <class T>
std::string encodeRecord(const T& v, const JSONEncodeOptions& opts = {}) {
  JSONWriter w(opts);
  record_detail::write(w, v);
  return w.take();
}

}  // namespace tolvane
