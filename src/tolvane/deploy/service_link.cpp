#include "tolvane/deploy/service_link.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/nofollow_path.h"
#include "core/small_file.h"
#include "tolvane/deploy/archive.h"

namespace tolvane {

namespace {

constexpr const char* kLinkDir = ".tolvane";
constexpr const char* kLinkFile = "service.json";
// A link file is a few dozen bytes; anything far larger is not one.
constexpr size_t kMaxLinkSize = 64 * 1024;

// A member that is absent or null reads as empty; any other non-text value breaks the link.
bool textMember(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null())
    return true;
  if (!it->is_string())
    return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

std::string serviceLinkPath(const std::string& dir) {
  return cleanPath(dir + "/" + kLinkDir + "/" + kLinkFile);
}

std::optional<ServiceLink> readServiceLink(const std::string& dir) {
  auto content = readSmallFile(serviceLinkPath(dir), kMaxLinkSize);
  if (!content)
    return std::nullopt;
  auto doc = decodeJSON(*content);
  if (!doc || !(doc->is_object() || doc->is_null()))
    return std::nullopt;
  if (doc->is_null())
    return std::nullopt;
  ServiceLink link;
  if (!textMember(*doc, "service_id", &link.serviceID) || !textMember(*doc, "slug", &link.slug)) {
    return std::nullopt;
  }
  if (link.serviceID.empty())
    return std::nullopt;
  return link;
}

void writeServiceLink(const std::string& dir, const std::string& serviceID,
                      const std::string& slug) {
  // Two-space indentation, members sorted (service_id before slug), no final newline.
  std::string body = encodeJSON(nlohmann::json{{"service_id", serviceID}, {"slug", slug}});
  // The directory is the user's choice; what is inside it may be a cloned repository's, so
  // a linked .tolvane or service.json is not written through.
  (void)replaceNoFollow({dir, std::string(kLinkDir) + "/" + kLinkFile}, body, 0644);
}

}  // namespace tolvane
