// A service's request metrics, counted from the request lines of its container log
// ("GET /api/orders 200 23ms") over the last 24 hours, 7 days and 30 days. A raw-TCP service
// is reached without the HTTP proxy and has none.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "areas.h"

namespace emulator {

using nlohmann::json;

namespace {

constexpr int64_t kDayMs = 24 * 3600 * 1000;

struct Window {
  int64_t requests = 0;
  int64_t errors_5xx = 0;
  double total_ms = 0;
  int64_t bytes_out = 0;

  json toJSON() const {
    return {{"requests", requests},
            {"errors_5xx", errors_5xx},
            {"avg_ms", requests > 0 ? total_ms / static_cast<double>(requests) : 0.0},
            {"bytes_out", bytes_out}};
  }
};

// The size of a response, the same for every request of a path.
int64_t responseBytes(const std::string& path) {
  uint32_t h = 2166136261u;
  for (char ch : path)
    h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
  return 64 + h % 8192;
}

// GET /api/services/{id}/metrics
void serviceMetrics(Call& c) {
  std::lock_guard lock(c.state.mu);
  Service* s = callerService(c);
  if (s == nullptr)
    return;
  Window h24, d7, d30;
  const bool tcp = s->tcp_endpoint.has_value() || s->settings.expose == "tcp";
  if (!tcp) {
    static const RE2 requestLine(
        "^(?:GET|HEAD|POST|PUT|PATCH|DELETE|OPTIONS) (\\S+) ([1-5][0-9][0-9]) ([0-9]+)ms$");
    const int64_t now = c.state.wallMs();
    std::string path, status, millis;
    for (const auto& line : s->logs) {
      if (!RE2::FullMatch(line.text, requestLine, &path, &status, &millis))
        continue;
      const int64_t age = now - line.ms;
      const bool is5xx = status[0] == '5';
      const double ms = std::stod(millis);
      const int64_t bytes = responseBytes(path);
      for (auto [w, span] : {std::pair{&h24, kDayMs}, {&d7, 7 * kDayMs}, {&d30, 30 * kDayMs}}) {
        if (age > span)
          continue;
        ++w->requests;
        w->errors_5xx += is5xx ? 1 : 0;
        w->total_ms += ms;
        w->bytes_out += bytes;
      }
    }
  }
  int64_t volume_gb = 0;
  for (const auto& v : s->volumes)
    volume_gb += v.size_gb;
  replyJSON(c.res, 200,
            {{"windows", {{"h24", h24.toJSON()}, {"d7", d7.toJSON()}, {"d30", d30.toJSON()}}},
             {"volume_gb", volume_gb}});
}

}  // namespace

void registerMetricsRoutes(Router& r) {
  r.add("GET", "/api/services/{id}/metrics", Access::Bearer, serviceMetrics);
}

}  // namespace emulator
