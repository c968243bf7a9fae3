// What a failed or unhealthy service leaves behind (build errors, build logs, container
// logs) turned into short fix hints, and a check that a service's public URL answers.
// Nothing here keeps state or calls the platform; the only traffic is VerifyURL's request
// to the service itself, sent through the transport its options name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/record.h"

namespace diagnose {

using tolvane::kOmitEmpty;

struct FixHint {
  std::string code;
  std::string summary;
  std::string action;
  std::string evidence;

  template <class V>
  void fields(V& v) {
    v("code", code, "the hint's code, e.g. missing_node_module");
    v("summary", summary, "what went wrong, in one sentence");
    v("action", action, "what to do about it");
    v("evidence", evidence, "the log text that matched, at most 160 bytes plus an ellipsis",
      kOmitEmpty);
  }

  bool operator==(const FixHint&) const = default;
};

struct Verification {
  std::string url;
  bool checked = false;
  bool ok = false;
  int statusCode = 0;
  int64_t latencyMS = 0;
  std::string title;
  std::string snippet;
  std::string error;
  std::string reason;

  template <class V>
  void fields(V& v) {
    v("url", url, "the URL requested", kOmitEmpty);
    v("checked", checked, "true when a request was attempted");
    v("ok", ok, "true when the last response had a status below 500");
    v("status_code", statusCode, "HTTP status of the last response", kOmitEmpty);
    v("latency_ms", latencyMS, "milliseconds from sending the last request to having read its body",
      kOmitEmpty);
    v("title", title, "the page's title", kOmitEmpty);
    v("body_snippet", snippet, "the page's visible text, at most 240 bytes plus an ellipsis",
      kOmitEmpty);
    v("error", error, "text of the last failure to get a response", kOmitEmpty);
    v("reason", reason, "why no request was made", kOmitEmpty);
  }
};

// The hints the known failure patterns find in the texts, joined by newlines: each rule at
// most once, in the rules' order, at most five.
std::vector<FixHint> DeriveFixHints(const std::vector<std::string>& texts);

// Zero or one hint: the app says it listens on the loopback address.
std::vector<FixHint> BindHint(std::string_view logs);

// What VerifyURL waits on and sends through, so tests can shorten it and keep it off the
// network.
struct VerifyOptions {
  std::chrono::milliseconds requestTimeout{10000};       // per attempt, redirects included
  std::chrono::milliseconds retryWait{4000};             // before every attempt but the first
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleep on this thread
  const tolvane::Transport* transport = &tolvane::curlTransport();  // null: libcurl's too
};

// Requests the URL (https:// when it names no scheme) up to `attempts` times, until a
// response below 500 arrives. An empty URL is not requested and carries the reason.
Verification VerifyURL(std::string_view url, int attempts, const VerifyOptions& opts = {});

// The page's title and its visible text, both with white space collapsed; the text cut to
// 240 bytes plus an ellipsis.
std::pair<std::string, std::string> PageSummary(std::string_view body);

// The URL without its trailing slashes followed by the health path, when both are given.
std::string JoinHealthPath(std::string_view url, std::string_view healthPath);

}  // namespace diagnose
