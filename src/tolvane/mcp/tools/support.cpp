// Billing and support tools. The platform sells fixed monthly packages per zone, paid from a
// wallet in euro; every amount is an integer number of euro cents, and an answer in another
// currency is refused rather than converted. Opening a ticket or replying reaches a person,
// so both need the agent's explicit confirmation.
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/gofmt.h"
#include "core/term.h"
#include "tolvane/mcp/tools.h"
#include "tolvane/resources/resolve.h"

namespace tolvane::mcp {

namespace {

const char kPricingNote[] =
    "One subscription per zone. Purchases and renewals debit the EUR wallet. Package limits "
    "are hard caps. Service provisioning remains unavailable in the international sandbox.";
const char kSpendingNote[] =
    "The monthly total includes package purchases and renewals; wallet funding and refunds are "
    "excluded. Insufficient wallet funds at renewal suspend services immediately.";
const char kTicketCreatedNote[] =
    "Ticket opened. Tolvane support replies in the thread; read it with tolvane_get_ticket.";

// --- billing -------------------------------------------------------------------------------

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

// --- support -------------------------------------------------------------------------------

const std::vector<std::string> kDepartments = {"technical", "billing", "sales", "abuse", "general"};

struct listTicketsInput {
  static inline const std::vector<FieldEnum> kEnums = {{"status", {"open", "answered", "closed"}},
                                                       {"department", kDepartments}};
  std::string status, department;
  template <class V>
  void fields(V& v) {
    v("status", status, "filter by status (default: all)", kOmitEmpty);
    v("department", department, "filter by department", kOmitEmpty);
  }
};

struct ticketRefInput {
  std::string ticket;
  template <class V>
  void fields(V& v) {
    v("ticket", ticket, "ticket id from tolvane_list_tickets");
  }
};

struct createTicketInput {
  static inline const std::vector<FieldEnum> kEnums = {{"department", kDepartments},
                                                       {"priority", {"low", "normal", "high"}}};
  std::string subject, message, department, priority, service;
  bool confirm = false;
  template <class V>
  void fields(V& v) {
    v("subject", subject, "one-line summary of the problem");
    v("message", message, "the full description, including what was tried and any error text");
    v("department", department, "default: general", kOmitEmpty);
    v("priority", priority, "default: normal", kOmitEmpty);
    v("service", service, "slug or id of the service this is about, to attach it to the ticket",
      kOmitEmpty);
    v("confirm", confirm, "must be true: this opens a ticket a human at Tolvane will read");
  }
};

struct replyTicketInput {
  std::string ticket, message;
  bool confirm = false;
  template <class V>
  void fields(V& v) {
    v("ticket", ticket, "ticket id");
    v("message", message, "the reply text");
    v("confirm", confirm, "must be true: this sends a message a human at Tolvane will read");
  }
};

struct ticketRow {
  std::string id, subject, status, department, priority, lastRepliedBy;
  int64_t replyCount = 0;
  std::string preview;  // the start of the latest message
  std::string service;
  std::string createdAt, updatedAt;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("subject", subject);
    v("status", status);
    v("department", department);
    v("priority", priority);
    v("last_replied_by", lastRepliedBy);
    v("reply_count", replyCount);
    v("preview", preview);
    v("service", service, nullptr, kOmitEmpty);
    v("created_at", createdAt);
    v("updated_at", updatedAt);
  }
};

struct ticketListOutput {
  std::vector<ticketRow> tickets;
  template <class V>
  void fields(V& v) {
    v("tickets", tickets);
  }
};

// A reply as the platform has it: written by the user when it names one, else by support.
struct ticketReplyAnswer {
  std::string id;
  std::optional<std::string> userId;
  std::string message, createdAt;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("user_id", userId);
    v("message", message);
    v("created_at", createdAt);
  }
};

struct ticketDetailAnswer {
  ticketRow ticket;
  std::vector<ticketReplyAnswer> replies;
  template <class V>
  void fields(V& v) {
    v("ticket", ticket);
    v("replies", replies);
  }
};

struct ticketReplyRow {
  std::string id, message, createdAt;
  bool fromSupport = false;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("message", message);
    v("created_at", createdAt);
    v("from_support", fromSupport);
  }
};

struct ticketDetailOutput {
  ticketRow ticket;
  std::vector<ticketReplyRow> replies;
  template <class V>
  void fields(V& v) {
    v("ticket", ticket);
    v("replies", replies);
  }
};

struct ticketCreatedOutput {
  std::string id, department, priority, note;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("department", department);
    v("priority", priority);
    v("note", note);
  }
};

// A ticket id from the agent, kept to one path segment.
std::string ticketPath(const std::string& id) {
  return "/api/tickets/" + pathEscape(id);
}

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

void registerSupportTools(Server& s, const Client& c) {
  addTool<listTicketsInput, ticketListOutput>(
      s, "tolvane_list_tickets",
      "List the account's support tickets, newest activity first, with each one's status and a "
      "preview of the latest message.",
      [&c](const CallContext&, listTicketsInput in) -> Result<ticketListOutput> {
        // The words are the platform's to check.
        std::map<std::string, std::vector<std::string>> q;
        if (std::string v = asciiLower(trimSpace(in.department)); !v.empty())
          q["department"] = {v};
        if (std::string v = asciiLower(trimSpace(in.status)); !v.empty())
          q["status"] = {v};
        std::string path = "/api/tickets";
        if (!q.empty())
          path += "?" + valuesEncode(q);
        nlohmann::json list;
        TRY(c.get(path, &list));
        return ticketListOutput{decodeLenient<std::vector<ticketRow>>(list)};
      });

  addTool<ticketRefInput, ticketDetailOutput>(
      s, "tolvane_get_ticket",
      "Read one support ticket in full: its status and the whole message thread, with each "
      "reply marked as coming from the user or from Tolvane support.",
      [&c](const CallContext&, ticketRefInput in) -> Result<ticketDetailOutput> {
        const std::string id = trimSpace(in.ticket);
        if (id.empty())
          return fail("ticket is required");
        nlohmann::json resp;
        TRY(c.get(ticketPath(id), &resp));
        auto d = decodeLenient<ticketDetailAnswer>(resp);
        ticketDetailOutput out;
        out.ticket = std::move(d.ticket);
        for (auto& r : d.replies) {
          out.replies.push_back(
              {std::move(r.id), std::move(r.message), std::move(r.createdAt), !r.userId});
        }
        return out;
      });

  addTool<createTicketInput, ticketCreatedOutput>(
      s, "tolvane_create_ticket",
      "Open a support ticket with Tolvane. This "
      "reaches a human, so show the user the subject and message and get their explicit "
      "go-ahead before calling it. Use it for problems the platform must fix — node faults, "
      "billing disputes, quota increases — not for things you can resolve yourself with the "
      "other tools.",
      [&c](const CallContext&, createTicketInput in) -> Result<ticketCreatedOutput> {
        if (!in.confirm)
          return fail("confirm must be true: opening a ticket contacts Tolvane support staff");
        const std::string subject = trimSpace(in.subject);
        const std::string message = trimSpace(in.message);
        if (subject.empty() || message.empty())
          return fail("subject and message are both required");
        // Empty department and priority let the platform apply its defaults.
        nlohmann::json body = {{"subject", subject},
                               {"message", message},
                               {"department", asciiLower(trimSpace(in.department))},
                               {"priority", asciiLower(trimSpace(in.priority))}};
        if (const std::string ref = trimSpace(in.service); !ref.empty()) {
          TRY_ASSIGN(serviceSummary svc, resolveService(c, ref));
          body["service_type"] = "service";
          body["service_id"] = svc.id;
        }
        nlohmann::json resp;
        TRY(c.post("/api/tickets", &body, &resp));
        auto created = decodeLenient<ticketCreatedOutput>(resp);
        created.note = kTicketCreatedNote;
        return created;
      });

  addTool<replyTicketInput, emptyOutput>(
      s, "tolvane_reply_ticket",
      "Reply to an existing support ticket. This reaches a human, so show the user the message "
      "text and get their explicit go-ahead before calling it. Replying to a closed ticket "
      "reopens it.",
      [&c](const CallContext&, replyTicketInput in) -> Result<emptyOutput> {
        if (!in.confirm)
          return fail("confirm must be true: replying contacts Tolvane support staff");
        const std::string id = trimSpace(in.ticket);
        const std::string message = trimSpace(in.message);
        if (id.empty() || message.empty())
          return fail("ticket and message are both required");
        const nlohmann::json body = {{"message", message}};
        if (Status st = c.post(ticketPath(id) + "/reply", &body, nullptr); !st)
          return failWrap("reply to ticket " + id + ": ", st.error());
        return emptyOutput{};
      });

  addTool<ticketRefInput, emptyOutput>(
      s, "tolvane_close_ticket",
      "Close a support ticket the user considers resolved. Ask the user before calling this; a "
      "reply can reopen it later.",
      [&c](const CallContext&, ticketRefInput in) -> Result<emptyOutput> {
        const std::string id = trimSpace(in.ticket);
        if (id.empty())
          return fail("ticket is required");
        TRY(c.post(ticketPath(id) + "/close", nullptr, nullptr));
        return emptyOutput{};
      });
}

}  // namespace tolvane::mcp
