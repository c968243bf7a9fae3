#include "tolvane/api/billing.h"

#include <nlohmann/json.hpp>

namespace tolvane {

Result<eurCatalog> getEURCatalog(const Client& c) {
  nlohmann::json catalog;
  TRY(c.get("/api/eur-catalog", &catalog));
  return decodeLenient<eurCatalog>(catalog);
}

Result<eurWallet> getEURWallet(const Client& c) {
  nlohmann::json wallet;
  TRY(c.get("/api/eur-wallet", &wallet));
  return decodeLenient<eurWallet>(wallet);
}

}  // namespace tolvane
