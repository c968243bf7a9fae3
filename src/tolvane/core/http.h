// The one narrow seam to the HTTP transport. Everything that goes over the network (the
// platform API, deployed services' URLs, the release download origin) passes through
// httpDo, so the transport could be swapped or loaded lazily without touching callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvane/core/error.h"

namespace tolvane {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // A body held in memory, or one produced piece by piece (sent chunked). A reader fills
  // buf with up to max bytes and returns how many; 0 ends the body; an error aborts it.
  std::optional<std::string> body;
  std::function<Result<size_t>(char* buf, size_t max)> bodyReader;
  // The whole call: connecting, every redirect and reading the body (0: no limit).
  std::chrono::milliseconds timeout{600000};
  // Redirects: followed by default (credentials are never sent to another host); a policy
  // returning false for a Location makes the 3xx itself the answer.
  std::function<bool(const std::string& fromURL, const std::string& toURL, int hops)>
      redirectPolicy;
  bool followRedirects = true;
  // Response body: kept in memory up to maxBody bytes (the rest is read and dropped, or with
  // stopAtMaxBody not read at all: the transfer ends there and the answer stands), or
  // handed to sink piece by piece (returning an error aborts the transfer).
  size_t maxBody = static_cast<size_t>(-1);
  bool stopAtMaxBody = false;
  std::function<Status(const char* data, size_t len)> sink;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // final URL after redirects

  std::string header(const std::string& name) const;  // case-insensitive, first match
};

// Sends the request. Transport failures read as Go's do: `Get "URL": reason`.
Result<HttpResponse> httpDo(const HttpRequest& req);

}  // namespace tolvane
