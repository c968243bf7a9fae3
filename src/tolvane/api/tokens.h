// The account's CLI tokens: the limited ones minted for agents and CI, their listing and
// revocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "tolvane/api/client.h"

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

// A token to mint: a project only when it is confined to one, a cap only when above 0.
struct tokenRequest {
  std::string name;
  bool readOnly = false;
  std::optional<std::string> projectId;
  int64_t spendCapCents = 0;
};

// The API path of the account's tokens.
std::string tokensPath();

Result<std::vector<tokenRecord>> listTokens(const Client& c);
// The answer holds the secret value, once.
Result<tokenRecord> createToken(const Client& c, const tokenRequest& r);
// The id is escaped, so that it stays one path segment.
Status revokeToken(const Client& c, const std::string& tokenId);

}  // namespace tolvane
