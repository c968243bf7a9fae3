// A service's custom domains as the platform keeps them, and the requests on them.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "tolvane/api/client.h"

namespace tolvane {

struct dnsRecord {
  std::string type, name, value;
  template <class V>
  void fields(V& v) {
    v("type", type, "record type, e.g. CNAME or TXT");
    v("name", name, "record name");
    v("value", value, "record value");
  }
};

struct domainRow {
  std::string id, domain;
  bool verified = false;
  std::vector<dnsRecord> dns;
  template <class V>
  void fields(V& v) {
    v("id", id, "domain record id");
    v("domain", domain, "domain name");
    v("verified", verified, "the platform has verified the DNS setup");
    v("dns", dns, "DNS records to create at the registrar");
  }
};

// The API path of a service's domains.
std::string domainsPath(const std::string& serviceId);

Result<std::vector<domainRow>> listDomains(const Client& c, const std::string& serviceId);
// POST the domain as typed; the answer holds the DNS records to create.
Result<domainRow> addDomain(const Client& c, const std::string& serviceId,
                            const std::string& domain);
// The service's domain whose id or name is ref: "domain %q not found" when none is.
Result<domainRow> resolveDomain(const Client& c, const std::string& serviceId,
                                const std::string& ref);
Status verifyDomain(const Client& c, const std::string& serviceId, const domainRow& d);
Status removeDomain(const Client& c, const std::string& serviceId, const domainRow& d);

}  // namespace tolvane
