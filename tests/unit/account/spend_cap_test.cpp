// Spend caps are read in whole cents with integer arithmetic, so no amount is ever rounded.
#include <gtest/gtest.h>

#include "tolvane/account/tokens.h"

namespace tolvane {
namespace {

TEST(ParseEURSpendCap, Amounts) {
  struct Case {
    const char* text;
    int64_t cents;  // -1: refused
  };
  const Case cases[] = {
      {"25", 2500},
      {"25.00", 2500},
      {"25.5", 2550},
      {"25.50", 2550},
      {"0.01", 1},
      {"0.1", 10},
      {"007.05", 705},
      {"\t 3 \n", 300},
      {"10000000000", 1'000'000'000'000},
      {"9999999999.99", 999'999'999'999},
      {"0", -1},
      {"0.00", -1},
      {"", -1},
      {"   ", -1},
      {"25.505", -1},
      {"-5", -1},
      {"+5", -1},
      {"2,50", -1},
      {"1 000", -1},
      {".5", -1},
      {"5.", -1},
      {"1.2.3", -1},
      {"1e3", -1},
      {"10000000000.01", -1},
      {"10000000001", -1},
      {"99999999999999999999999", -1},  // would overflow 64 bits
      {"٣", -1},                        // a digit, but not 0 to 9
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseEURSpendCap(c.text);
    if (c.cents < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                "--spend-cap must be a positive EUR amount with at most two decimal places");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.cents);
    }
  }
}

TEST(TokenLimitMismatch, OnlyAskedLimitsCount) {
  tokenRecord full;
  full.scope = "full";
  tokenRecord limited;
  limited.scope = "read";
  limited.projectId = "prj_1";
  limited.spendCapCents = 2550;

  EXPECT_FALSE(tokenLimitMismatch({}, full));
  EXPECT_FALSE(tokenLimitMismatch({true, "prj_1", 2550}, limited));
  EXPECT_TRUE(tokenLimitMismatch({true, "", 0}, full));
  EXPECT_TRUE(tokenLimitMismatch({false, "prj_1", 0}, full));
  EXPECT_TRUE(tokenLimitMismatch({false, "prj_2", 0}, limited));
  EXPECT_TRUE(tokenLimitMismatch({false, "", 2500}, limited));  // another number
  EXPECT_TRUE(tokenLimitMismatch({false, "", 2550}, full));     // null
}

}  // namespace
}  // namespace tolvane
