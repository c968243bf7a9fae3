// Billing tools. The platform sells fixed monthly packages per zone, paid from a wallet in
// euro; every amount is an integer number of euro cents, and an answer in another currency
// is refused rather than converted.
#include <nlohmann/json.hpp>

#include "tolvane/mcp/tools.h"

namespace tolvane::mcp {

namespace {

const char kPricingNote[] =
    "One subscription per zone. Purchases and renewals debit the EUR wallet. Package limits "
    "are hard caps. Service provisioning remains unavailable in the international sandbox.";
const char kSpendingNote[] =
    "The monthly total includes package purchases and renewals; wallet funding and refunds are "
    "excluded. Insufficient wallet funds at renewal suspend services immediately.";

struct pricingInput {
  static inline const std::vector<FieldEnum> kEnums = {{"zone", {"EU", "US", "ASIA"}}};
  std::string zone;
  template <class V>
  void fields(V& v) {
    v("zone", zone, "Omit to list all zone packages.", kOmitEmpty);
  }
};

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

struct pricingOutput {
  std::string currency, version, model;
  bool pricesExcludeTax = false;
  std::vector<zonePackage> packages;
  std::string note;
  template <class V>
  void fields(V& v) {
    v("currency", currency);
    v("version", version);
    v("model", model);
    v("prices_exclude_tax", pricesExcludeTax);
    v("paas_packages", packages);
    v("note", note);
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

struct eurWallet {
  walletBalance balance;
  walletUsage usage;
  template <class V>
  void fields(V& v) {
    v("balance", balance);
    v("usage", usage);
  }
};

struct spendingOutput {
  std::string currency;
  int64_t walletBalanceCents = 0, walletDebtCents = 0, monthToDateTotalCents = 0;
  std::map<std::string, int64_t> byZoneCents;
  std::string note;
  template <class V>
  void fields(V& v) {
    v("currency", currency);
    v("wallet_balance_cents", walletBalanceCents);
    v("wallet_debt_cents", walletDebtCents);
    v("month_to_date_total_cents", monthToDateTotalCents);
    v("by_zone_cents", byZoneCents);
    v("note", note);
  }
};

}  // namespace

void registerBillingTools(Server& s, const Client& c) {
  addTool<pricingInput, pricingOutput>(
      s, "tolvane_get_pricing",
      "Get Tolvane’s reviewed fixed monthly Hobby/Pro packages in EUR cents, including "
      "zone-specific prices and hard resource limits. Prices exclude tax. Customers choose a "
      "zone, not a provider or guaranteed datacenter. This tool does not estimate per-service "
      "usage charges.",
      [&c](const CallContext&, pricingInput in) -> Result<pricingOutput> {
        if (!in.zone.empty() && in.zone != "EU" && in.zone != "US" && in.zone != "ASIA")
          return fail("zone must be EU, US or ASIA");
        nlohmann::json resp;
        TRY(c.get("/api/eur-catalog", &resp));
        auto catalog = decodeLenient<eurCatalog>(resp);
        if (catalog.currency != "EUR")
          return fail("reviewed EUR catalog unavailable");
        pricingOutput out;
        out.currency = "EUR";
        out.version = catalog.version;
        out.model = "fixed_monthly_package_per_zone";
        out.pricesExcludeTax = catalog.pricesExcludeTax;
        for (auto& p : catalog.packages) {
          if (in.zone.empty() || p.zone == in.zone)
            out.packages.push_back(std::move(p));
        }
        out.note = kPricingNote;
        return out;
      });

  addTool<emptyInput, spendingOutput>(
      s, "tolvane_get_spending",
      "Get this account’s available EUR wallet balance, refund debt and actual month-to-date "
      "zone package charges, all in integer EUR cents. Top-ups are funding and are excluded "
      "from service spending. Fixed zone packages do not have a per-service cost allocation or "
      "daily spending projection.",
      [&c](const CallContext&, emptyInput) -> Result<spendingOutput> {
        nlohmann::json resp;
        TRY(c.get("/api/eur-wallet", &resp));
        const auto w = decodeLenient<eurWallet>(resp);
        if (w.balance.currency != "EUR")
          return fail("EUR wallet unavailable");
        return spendingOutput{"EUR",
                              w.balance.availableCents,
                              w.balance.debtCents,
                              w.usage.monthTotalCents,
                              w.usage.byZone,
                              kSpendingNote};
      });
}

}  // namespace tolvane::mcp
