// The add-on requests, over the in-memory transport.
#include "tolvane/api/addons.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support/request_cases.h"

namespace tolvane {
namespace {

TEST(Addons, EachRequestBuildsItsPathAndBody) {
  expectRequests({
      // What is not given is left to the platform's defaults.
      {"POST /api/projects/prj_1/addons", R"({"kind":"redis"})",
       [](const Client& c) -> Status {
         TRY(createAddon(c, "prj_1", {"redis"}));
         return {};
       }},
      {"POST /api/projects/prj_1/addons", R"({"kind":"postgres","name":"db","version":"16"})",
       [](const Client& c) -> Status {
         TRY(createAddon(c, "prj_1", {"postgres", "db", "16"}));
         return {};
       }},
      // An add-on id from the agent stays one path segment; the prefix always travels.
      {"POST /api/addons/a%2F..%2Fx/bindings",
       R"({"env_prefix":"","resource_id":"svc_1","resource_type":"service"})",
       [](const Client& c) -> Status {
         TRY(bindAddon(c, "a/../x", "svc_1", ""));
         return {};
       }},
      {"DELETE /api/addons/a%3F/bindings/svc_1", "",
       [](const Client& c) { return unbindAddon(c, "a?", "svc_1"); }},
      {"POST /api/addons/a_1/console", "",
       [](const Client& c) -> Status {
         TRY(openAddonConsole(c, "a_1"));
         return {};
       }},
      {"POST /api/services/svc_1/quick-addon", R"({"kind":"mongodb"})",
       [](const Client& c) -> Status {
         TRY(addQuickAddon(c, "svc_1", "mongodb"));
         return {};
       }},
  });
}

}  // namespace
}  // namespace tolvane
