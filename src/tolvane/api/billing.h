// What the account pays: the catalog of fixed monthly packages per zone, and the wallet in
// euro they are paid from. Every amount is an integer number of euro cents.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "tolvane/api/client.h"

namespace tolvane {

// One package as the catalog gives it; the vCPU, included storage and egress amounts are
// decimal texts there and stay so.
struct zonePackage {
  std::string zone, tier;
  int64_t monthlyPriceCents = 0;
  int64_t maxProjects = 0, maxServices = 0;
  std::string maxTotalVCPU;
  int64_t maxTotalRAMMB = 0, maxTotalStorageGB = 0;
  std::string maxVCPUPerService;
  int64_t maxRAMMBPerService = 0, maxStorageGBPerService = 0;
  int64_t includedVCPUMinutes = 0, includedRAMGBMinutes = 0;
  std::string includedStorageGBMonth, includedEgressGB;
  int64_t includedBuildMinutes = 0;
  template <class V>
  void fields(V& v) {
    v("zone", zone);
    v("tier", tier);
    v("monthly_price_cents", monthlyPriceCents);
    v("max_projects", maxProjects);
    v("max_services", maxServices);
    v("max_total_vcpu", maxTotalVCPU);
    v("max_total_ram_mb", maxTotalRAMMB);
    v("max_total_storage_gb", maxTotalStorageGB);
    v("max_vcpu_per_service", maxVCPUPerService);
    v("max_ram_mb_per_service", maxRAMMBPerService);
    v("max_storage_gb_per_service", maxStorageGBPerService);
    v("included_vcpu_minutes", includedVCPUMinutes);
    v("included_ram_gb_minutes", includedRAMGBMinutes);
    v("included_storage_gb_month", includedStorageGBMonth);
    v("included_egress_gb", includedEgressGB);
    v("included_build_minutes", includedBuildMinutes);
  }
};

// The reviewed catalog (GET /api/eur-catalog).
struct eurCatalog {
  std::string currency, version;
  bool pricesExcludeTax = false;
  std::vector<zonePackage> packages;
  template <class V>
  void fields(V& v) {
    v("currency", currency);
    v("version", version);
    v("prices_exclude_tax", pricesExcludeTax);
    v("paas_packages", packages);
  }
};

struct walletBalance {
  std::string currency;
  int64_t availableCents = 0, debtCents = 0;
  template <class V>
  void fields(V& v) {
    v("currency", currency);
    v("available_cents", availableCents);
    v("debt_cents", debtCents);
  }
};

struct walletUsage {
  int64_t monthTotalCents = 0;
  std::map<std::string, int64_t> byZone;
  template <class V>
  void fields(V& v) {
    v("month_total_cents", monthTotalCents);
    v("by_zone", byZone);
  }
};

// The wallet with this month's charges by zone (GET /api/eur-wallet).
struct eurWallet {
  walletBalance balance;
  walletUsage usage;
  template <class V>
  void fields(V& v) {
    v("balance", balance);
    v("usage", usage);
  }
};

Result<eurCatalog> getEURCatalog(const Client& c);
Result<eurWallet> getEURWallet(const Client& c);

}  // namespace tolvane
