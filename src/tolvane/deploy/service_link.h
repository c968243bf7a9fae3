// The directory link .tolvane/service.json: which service a directory deploys to, written
// after every successful upload so that the next deploy redeploys instead of creating.
#pragma once

#include <optional>
#include <string>

namespace tolvane {

struct ServiceLink {
  std::string serviceID;  // "service_id"
  std::string slug;       // "slug", for messages
};

// <dir>/.tolvane/service.json
std::string serviceLinkPath(const std::string& dir);

// The link, when the file can be read, decodes and names a service; anything else (no
// file, broken JSON, an empty service_id) counts as no link.
std::optional<ServiceLink> readServiceLink(const std::string& dir);

// Creates .tolvane (0755) when needed and replaces the link file (0644) atomically. A
// failure is not reported: the deploy it follows has succeeded, the directory just stays
// unlinked.
void writeServiceLink(const std::string& dir, const std::string& serviceID,
                      const std::string& slug);

}  // namespace tolvane
