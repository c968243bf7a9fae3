// Limited CLI tokens for agents and CI: the spend-cap amount and the check that the platform
// applied the limits that were asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tolvane/api/tokens.h"

namespace tolvane {

// "25", "25.5", "25.50", "0.01" -> cents, from 1 cent to 10,000,000,000.00 euros; in whole
// numbers throughout, so no amount is ever rounded.
Result<int64_t> parseEURSpendCap(std::string_view text);

// What token create asked the platform for.
struct TokenLimits {
  bool readOnly = false;
  std::string projectId;  // empty: not confined
  int64_t capCents = 0;   // 0: no cap
};

// True when the answer does not carry a limit that was asked for.
bool tokenLimitMismatch(const TokenLimits& asked, const tokenRecord& got);

}  // namespace tolvane
