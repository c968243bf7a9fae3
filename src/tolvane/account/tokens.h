// Limited CLI tokens for agents and CI: the spend-cap amount and the check that the platform
// applied the limits that were asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace tolvane {

// A token as the platform returns it: `token` only in the create answer, `id` and
// `last_used_at` only in listings.
struct tokenRecord {
  std::string id, name, scope, projectId;
  std::optional<int64_t> spendCapCents;
  std::string lastUsedAt, token;
  template <class V>
  void fields(V& v) {
    v("id", id, "token id");
    v("name", name, "label");
    v("scope", scope, "\"full\" or \"read\"");
    v("project_id", projectId, "project the token is confined to, or empty");
    v("spend_cap_cents", spendCapCents, "spending cap in euro cents, or null");
    v("last_used_at", lastUsedAt, "last use");
    v("token", token, "the secret token value (create answer only)");
  }
};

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
