// Records for the harnesses: between them every kind of field a record may hold (text,
// flags, integers of several widths, fractions, optional values, lists, maps, nested
// records and free JSON), with and without omit-empty.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace tolvane_fuzz {

struct innerRecord {
  std::string name;
  int64_t count = 0;
  std::optional<bool> flag;
  template <class V>
  void fields(V& v) {
    v("name", name, "a name");
    v("count", count, "a count", tolvane::kOmitEmpty);
    v("flag", flag, "a tri-state flag", tolvane::kOmitEmpty);
  }
};

struct allKindsRecord {
  std::string text;
  bool on = false;
  int64_t big = 0;
  int32_t small = 0;
  uint16_t port = 0;
  double ratio = 0;
  std::optional<int64_t> maybe;
  std::optional<innerRecord> inner;
  std::vector<std::string> tags;
  std::vector<innerRecord> items;
  std::map<std::string, std::string> env;
  std::map<std::string, innerRecord> byName;
  nlohmann::json any;
  template <class V>
  void fields(V& v) {
    v("text", text, "some text");
    v("on", on, "a switch", tolvane::kOmitEmpty);
    v("big", big, "a 64-bit integer");
    v("small", small, "a 32-bit integer", tolvane::kOmitEmpty);
    v("port", port, "a port", tolvane::kOmitEmpty);
    v("ratio", ratio, "a fraction", tolvane::kOmitEmpty | tolvane::kDescribeOutput);
    v("maybe", maybe, "an optional integer", tolvane::kOmitEmpty);
    v("inner", inner, "a nested record", tolvane::kOmitEmpty);
    v("tags", tags, "a list of text");
    v("items", items, "a list of records", tolvane::kOmitEmpty);
    v("env", env, "a map of text", tolvane::kOmitEmpty);
    v("by_name", byName, "a map of records", tolvane::kOmitEmpty);
    v("any", any, "any value", tolvane::kOmitEmpty);
  }
};

}  // namespace tolvane_fuzz
