// Schemas derived from record descriptions, the checker that holds values against them, and
// the strict decoding of tool arguments.
#include "tolvane/mcp/schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvane::mcp {
namespace {

using nlohmann::json;

std::string encoded(const Schema& s) {
  JSONWriter w(JSONEncodeOptions{true, ""});
  writeSchema(w, s);
  return w.take();
}

struct inner {
  std::string host;
  int64_t port = 0;
  template <class V>
  void fields(V& v) {
    v("host", host, "the host");
    v("port", port, "the port", kOmitEmpty);
  }
};

struct sample {
  std::string name;
  int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<bool> wait;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  std::optional<inner> where;
  std::optional<int64_t> cents;
  template <class V>
  void fields(V& v) {
    v("name", name, "the name");
    v("count", count, "how many", kOmitEmpty);
    v("ratio", ratio, "a fraction", kOmitEmpty);
    v("flag", flag, "a switch", kOmitEmpty | kDescribeOutput);
    v("wait", wait, "absent, true or false", kOmitEmpty);
    v("tags", tags, "labels", kOmitEmpty);
    v("env", env, "variables", kOmitEmpty);
    v("where", where, "a nested record", kOmitEmpty);
    v("cents", cents, "may be null");
  }
};

struct narrow {
  int32_t limit = 0;
  uint32_t count = 0;
  template <class V>
  void fields(V& v) {
    v("limit", limit, "a small number", kOmitEmpty);
    v("count", count, "never negative", kOmitEmpty);
  }
};

struct empty {
  template <class V>
  void fields(V&) {}
};

TEST(Schema, DerivedFromTheRecordDescription) {
  const Schema in = schemaOf<sample>(SchemaUse::Input);
  const json expected = json::parse(R"({
    "type": "object",
    "properties": {
      "name": {"type": "string", "description": "the name"},
      "count": {"type": "integer", "description": "how many"},
      "ratio": {"type": "number", "description": "a fraction"},
      "flag": {"type": "boolean", "description": "a switch"},
      "wait": {"type": ["null", "boolean"], "description": "absent, true or false"},
      "tags": {"type": ["null", "array"], "items": {"type": "string"}, "description": "labels"},
      "env": {"type": "object", "additionalProperties": {"type": "string"},
              "description": "variables"},
      "where": {"type": ["null", "object"],
                "properties": {"host": {"type": "string", "description": "the host"},
                               "port": {"type": "integer", "description": "the port"}},
                "required": ["host"], "additionalProperties": false,
                "description": "a nested record"},
      "cents": {"type": ["null", "integer"], "description": "may be null"}
    },
    "required": ["name", "cents"],
    "additionalProperties": false
  })");
  EXPECT_EQ(json::parse(encoded(in)), expected);
  // Members come in one order, properties in the declaration order.
  EXPECT_EQ(encoded(*in.property("tags")),
            R"({"type":["null","array"],"items":{"type":"string"},"description":"labels"})");
  std::vector<std::string> keys;
  for (const auto& p : in.properties)
    keys.push_back(p.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "count", "ratio", "flag", "wait", "tags", "env",
                                            "where", "cents"}));
}

TEST(Schema, OutputsAreDescribedOnlyWhereMarked) {
  const Schema out = schemaOf<sample>(SchemaUse::Output);
  for (const auto& p : out.properties)
    EXPECT_EQ(!p.schema.description.empty(), p.name == "flag") << p.name;
  EXPECT_EQ(out.property("where")->property("host")->description, "");
}

TEST(Schema, AnEmptyRecordIsAClosedObjectAndAMapAnOpenOne) {
  EXPECT_EQ(encoded(schemaOf<empty>(SchemaUse::Input)),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(encoded(schemaOf<std::map<std::string, std::string>>(SchemaUse::Output)),
            R"({"type":"object","additionalProperties":{"type":"string"}})");
}

TEST(Validator, AcceptsAndRejects) {
  const Schema s = schemaOf<sample>(SchemaUse::Input);
  struct Case {
    const char* value;
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {R"({"name":"a","cents":null})", ""},
      {R"({"name":"a","cents":5,"count":3.0,"ratio":1,"wait":null,"tags":null,"env":{}})", ""},
      {R"({"name":"a","cents":1,"where":{"host":"h","port":80},"tags":["x"],"wait":false})", ""},
      {R"({"cents":1})", R"(missing required property "name")"},
      {R"({"name":"a"})", R"(missing required property "cents")"},
      {R"({"name":"a","cents":1,"extra":true})", R"(unexpected property "extra")"},
      {R"({"name":1,"cents":1})", "/name: expected string, got integer"},
      {R"({"name":"a","cents":1.5})", "/cents: expected null or integer, got number"},
      {R"({"name":"a","cents":1,"count":"3"})", "/count: expected integer, got string"},
      {R"({"name":"a","cents":1,"flag":null})", "/flag: expected boolean, got null"},
      {R"({"name":"a","cents":1,"tags":["x",2]})", "/tags/1: expected string, got integer"},
      {R"({"name":"a","cents":1,"env":{"A":1}})", "/env/A: expected string, got integer"},
      {R"({"name":"a","cents":1,"env":null})", "/env: expected object, got null"},
      {R"({"name":"a","cents":1,"where":{"port":1}})",
       R"(/where: missing required property "host")"},
      {R"({"name":"a","cents":1,"where":{"host":"h","x":1}})",
       R"(/where: unexpected property "x")"},
      {R"([])", "expected object, got array"},
  };
  for (const auto& c : cases) {
    Status st = validateValue(s, json::parse(c.value));
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.value << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.value;
      EXPECT_EQ(st.error().text(), c.error) << c.value;
    }
  }
}

TEST(StrictDecode, FillsTheRecordAndNamesWhatDoesNotFit) {
  auto ok = decodeStrict<sample>(json::parse(
      R"({"name":"n","count":2.0,"wait":false,"tags":["a"],"env":{"K":"V"},"where":{"host":"h"},
          "cents":null})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->name, "n");
  EXPECT_EQ(ok->count, 2);
  EXPECT_EQ(ok->wait, std::optional<bool>(false));
  EXPECT_EQ(ok->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(ok->env.at("K"), "V");
  ASSERT_TRUE(ok->where.has_value());
  EXPECT_EQ(ok->where->host, "h");
  EXPECT_FALSE(ok->cents.has_value());
  EXPECT_FALSE(decodeStrict<sample>(json::parse(R"({"name":"n"})"))->wait.has_value());

  auto unknown = decodeStrict<sample>(json::parse(R"({"Name":"n"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), R"(json: unknown field "Name")");
  auto wrong = decodeStrict<sample>(json::parse(R"({"where":{"host":7}})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            R"(json: cannot unmarshal number into field "where.host" of type string)");
}

// A number that does not fit the field is refused, never wrapped or cast out of range.
TEST(StrictDecode, IntegersMustFitTheirField) {
  struct Case {
    const char* args;
    bool fits;
  } cases[] = {
      {R"({"limit":2147483647,"count":4294967295})", true},
      {R"({"limit":-2147483648,"count":0})", true},
      {R"({"limit":-2147483648.0})", true},
      {R"({"limit":2147483648})", false},
      {R"({"limit":-2147483649})", false},
      {R"({"limit":1e300})", false},
      {R"({"limit":2147483648.0})", false},
      {R"({"limit":1.5})", false},
      {R"({"count":-1})", false},
      {R"({"count":4294967296})", false},
      {R"({"count":18446744073709551615})", false},
  };
  for (const auto& c : cases) {
    auto got = decodeStrict<narrow>(json::parse(c.args));
    EXPECT_EQ(static_cast<bool>(got), c.fits) << c.args;
  }
  // The lenient reading of API answers leaves a field that does not fit at its default.
  narrow lenient = decodeLenient<narrow>(json::parse(R"({"limit":2147483648,"count":3})"));
  EXPECT_EQ(lenient.limit, 0);
  EXPECT_EQ(lenient.count, 3u);
  auto big = decodeStrict<sample>(json::parse(R"({"name":"n","count":9223372036854775808})"));
  EXPECT_FALSE(big) << "2^63 does not fit an int64";
}

}  // namespace
}  // namespace tolvane::mcp
