#include "core/gofmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "core/go_vectors.h"

namespace tolvane {
namespace {

using gotest::bytesOf;
using gotest::loadVectors;
using nlohmann::json;

TEST(GoQuote, MatchesStrconvQuote) {
  const json cases = loadVectors("quote.json").at("cases");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(goQuote(bytesOf(c, "input")), c.at("output").get<std::string>())
        << "case: " << c.at("name").get<std::string>();
  }
}

TEST(GoQuote, PrintableTableEdges) {
  // Spot checks at the borders of the generated ranges.
  EXPECT_TRUE(goIsPrint(' '));
  EXPECT_FALSE(goIsPrint(0x7F));
  EXPECT_FALSE(goIsPrint(0xA0));    // no-break space: graphic but not printable
  EXPECT_TRUE(goIsPrint(0x9FFC));   // last CJK ideograph of Unicode 13
  EXPECT_FALSE(goIsPrint(0x9FFD));  // added in Unicode 14
  EXPECT_TRUE(goIsPrint(0x1FAD6));
  EXPECT_FALSE(goIsPrint(0x1FAD7));
  EXPECT_FALSE(goIsPrint(0x10FFFF));
}

double fromBits(const std::string& hex) {
  const uint64_t bits = std::stoull(hex, nullptr, 16);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The Sprintf formats our helpers stand in for; the vectors' other formats (and Go's texts
// for a mistyped argument) exercise parts of fmt the program does not reimplement.
using Formatter = std::function<std::string(const json& args)>;
const std::map<std::string, Formatter>& formatters() {
  static const auto* table = new std::map<std::string, Formatter>{
      {"%-20s|", [](const json& a) { return padRight(bytesOf(a[0], "value"), 20) + "|"; }},
      {"%-8s %s",
       [](const json& a) {
         return padRight(bytesOf(a[0], "value"), 8) + " " + bytesOf(a[1], "value");
       }},
      {"%q", [](const json& a) { return goQuote(bytesOf(a[0], "value")); }},
      {"%.0f", [](const json& a) { return formatFixed(fromBits(a[0].at("float64_bits")), 0); }},
      {"%.1f", [](const json& a) { return formatFixed(fromBits(a[0].at("float64_bits")), 1); }},
      {"%.2f", [](const json& a) { return formatFixed(fromBits(a[0].at("float64_bits")), 2); }},
  };
  return *table;
}

TEST(GoFmt, MatchesSprintf) {
  const json cases = loadVectors("fmt.json").at("cases");
  int checked = 0;
  for (const auto& c : cases) {
    const auto it = formatters().find(c.at("format").get<std::string>());
    if (it == formatters().end())
      continue;
    const json& args = c.at("args");
    if (std::any_of(args.begin(), args.end(), [](const json& a) {
          return a.at("type") != "string" && a.at("type") != "float64";
        })) {
      continue;
    }
    ++checked;
    EXPECT_EQ(it->second(c.at("args")), bytesOf(c, "output"))
        << "case: " << c.at("name").get<std::string>();
  }
  EXPECT_GT(checked, 0);
}

TEST(GoDuration, MatchesDurationString) {
  const json cases = loadVectors("duration.json").at("cases");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto ns = c.at("nanoseconds").get<int64_t>();
    const std::string op = c.at("op");
    const std::string got = op == "String()" ? goDuration(ns) : goDurationSeconds(ns);
    EXPECT_EQ(got, c.at("output").get<std::string>())
        << "case: " << c.at("name").get<std::string>();
  }
}

TEST(GoParse, MatchesParseIntAndParseBool) {
  const json cases = loadVectors("parse.json").at("cases");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string input = c.at("input");
    const std::string where = c.at("func").get<std::string>() + "(" + goQuote(input) + ")";
    const bool ok = c.at("ok");
    if (c.at("func") == "ParseInt") {
      int64_t v = 12345;
      const ParseIntError err = parseGoInt(input, &v);
      EXPECT_EQ(err == ParseIntError::kNone, ok) << where;
      EXPECT_EQ(v, c.at("value").get<int64_t>()) << where;
      if (!ok) {
        const char* want = c.at("error_cause") == "value out of range" ? "range" : "syntax";
        EXPECT_STREQ(err == ParseIntError::kRange ? "range" : "syntax", want) << where;
      }
    } else {
      bool v = true;
      EXPECT_EQ(parseGoBool(input, &v), ok) << where;
      EXPECT_EQ(v, c.at("value").get<bool>()) << where;
    }
  }
}

TEST(GoURL, MatchesEscapesAndValuesEncode) {
  const json cases = loadVectors("url.json").at("cases");
  int checked = 0;
  for (const auto& c : cases) {
    const std::string name = c.at("name");
    if (c.at("kind") == "escape") {
      const std::string in = bytesOf(c, "input");
      EXPECT_EQ(queryEscape(in), c.at("query_escape").get<std::string>()) << "case: " << name;
      EXPECT_EQ(pathEscape(in), c.at("path_escape").get<std::string>()) << "case: " << name;
      ++checked;
    } else if (c.at("kind") == "values_encode") {
      std::map<std::string, std::vector<std::string>> values;
      for (const auto& kv : c.at("input")) {
        auto& list = values[kv.at("key").get<std::string>()];
        for (const auto& v : kv.at("values"))
          list.push_back(v.get<std::string>());
      }
      EXPECT_EQ(valuesEncode(values), c.at("output").get<std::string>()) << "case: " << name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(HumanFormats, Bytes) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {2560, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741824, "1.0 GB"},
      {5368709120, "5.0 GB"},
  };
  for (const auto& [n, want] : cases)
    EXPECT_EQ(fmtBytes(n), want) << n;
}

TEST(HumanFormats, Dur) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, const char*> cases[] = {
      {milliseconds(0), "<1s"},           {milliseconds(400), "<1s"},
      {milliseconds(999), "<1s"},         {milliseconds(1000), "1s"},
      {milliseconds(59900), "59s"},       {milliseconds(60000), "1m 00s"},
      {milliseconds(61000), "1m 01s"},    {milliseconds(3599999), "59m 59s"},
      {milliseconds(3600000), "60m 00s"}, {milliseconds(-5000), "<1s"},
  };
  for (const auto& [d, want] : cases)
    EXPECT_EQ(fmtDur(d), want) << d.count() << "ms";
}

TEST(HumanFormats, Elapsed) {
  struct Case {
    const char* start;
    const char* end;
    const char* want;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z", "0s"},
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:45Z", "45s"},
      {"2024-05-01T12:00:00Z", "2024-05-01T12:01:23Z", "1m23s"},
      {"2024-05-01T12:00:00Z", "2024-05-01T13:00:05Z", "1h0m5s"},
      {"2024-05-01T12:00:00Z", "2024-05-02T12:00:00Z", "24h0m0s"},
      // Offsets and fractions; the span rounds to the nearest second.
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:45Z", "45s"},
      {"2024-05-01T12:00:00.600Z", "2024-05-01T12:00:02Z", "1s"},
      {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:02Z", "2s"},
      {"2024-05-01T12:00:00.123456789123Z", "2024-05-01T12:00:03.1Z", "3s"},
      {"2024-02-28T23:59:59Z", "2024-03-01T00:00:00Z", "24h0m1s"},  // leap day
      // Spans at the top of a Duration's range round up to it, or saturate past it.
      {"1970-01-01T00:00:00Z", "2262-04-11T23:47:15.9Z", "2562047h47m16s"},
      {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999999Z", "2562047h47m16.854775807s"},
      // Unparsable or reversed gives "-".
      {"not a time", "2024-05-01T12:00:00Z", "-"},
      {"2024-05-01T12:00:00Z", "", "-"},
      {"2024-05-01T12:00:01Z", "2024-05-01T12:00:00Z", "-"},
      {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00Z", "-"},
      {"2023-02-29T12:00:00Z", "2023-03-01T12:00:00Z", "-"},
      {"2024-05-01T24:00:00Z", "2024-05-02T00:00:00Z", "-"},
      {"2024-05-01T12:00:00", "2024-05-01T12:00:00Z", "-"},
      {"2024-05-01T12:00:00Zjunk", "2024-05-01T12:00:00Z", "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elapsed(c.start, c.end), c.want) << c.start << " -> " << c.end;
  }
}

// Rounding halfway up near either limit stays in range without passing through overflow.
TEST(GoDuration, RoundsToSecondsAtTheLimits) {
  EXPECT_EQ(goDurationSeconds(9'223'372'035'900'000'000), "2562047h47m16s");
  EXPECT_EQ(goDurationSeconds(-9'223'372'035'900'000'000), "-2562047h47m16s");
  EXPECT_EQ(goDurationSeconds(std::numeric_limits<int64_t>::min() + 100'000'000),
            "-2562047h47m16.854775808s");
}

TEST(HumanFormats, ParseRFC3339) {
  int64_t ns = 0;
  ASSERT_TRUE(parseRFC3339("1970-01-01T00:00:01.5Z", &ns));
  EXPECT_EQ(ns, 1'500'000'000);
  ASSERT_TRUE(parseRFC3339("1970-01-01T01:00:00+01:00", &ns));
  EXPECT_EQ(ns, 0);
  ASSERT_TRUE(parseRFC3339("2000-01-01T00:00:00-00:30", &ns));
  EXPECT_EQ(ns, (946684800LL + 1800) * 1'000'000'000);
  EXPECT_FALSE(parseRFC3339("9999-01-01T00:00:00Z", &ns));  // beyond int64 nanoseconds
}

TEST(HumanFormats, PathBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/", "b"},
      {"", "."},
      {"///", "/"},
      {"name", "name"},
      {"/srv/data/file.txt", "file.txt"},
      {"/", "/"},
      {"a//", "a"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(pathBase(in), want) << goQuote(in);
}

}  // namespace
}  // namespace tolvane
