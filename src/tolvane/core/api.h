// The platform API client: base URL + path, bearer token, JSON bodies, streamed multipart
// uploads, and one error type for every non-2xx answer.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "tolvane/core/config.h"
#include "tolvane/core/error.h"
#include "tolvane/core/http.h"

namespace tolvane {

// A completed request with a non-2xx status.
struct ApiError {
  int status = 0;
  std::string msg;  // the answer's "error" member, or empty
  std::string text() const;
};

// The answer of a request: JSON-decoded into result (when given and the body is not empty)
// on 2xx, else an ApiError from the body's "error" member.
Status readResponse(const HttpResponse& resp, nlohmann::json* result);

// Reads an upload's bytes on demand: fills buf, returns the count, 0 at the end.
using ByteSource = std::function<Result<size_t>(char* buf, size_t max)>;

class Client {
 public:
  Client(std::string baseURL, std::string token);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& token() const { return token_; }

  // The raw exchange, for answers that are not JSON (file downloads stream to sink).
  Result<HttpResponse> doRequest(const std::string& method, const std::string& path,
                                 ByteSource body = nullptr, const std::string& contentType = "",
                                 std::function<Status(const char*, size_t)> sink = nullptr) const;
  // JSON in, JSON out. body and result may be null.
  Status decode(const std::string& method, const std::string& path, const nlohmann::json* body,
                nlohmann::json* result) const;
  // The whole body of a 2xx answer to GET.
  Result<std::string> getRaw(const std::string& path) const;
  // Streamed multipart POST: the fields, then one file part, sent chunked.
  Status uploadForm(const std::string& path, const std::map<std::string, std::string>& fields,
                    const std::string& fileField, const std::string& fileName, ByteSource file,
                    nlohmann::json* result) const;

  Status get(const std::string& path, nlohmann::json* result) const;
  Status post(const std::string& path, const nlohmann::json* body, nlohmann::json* result) const;
  Status put(const std::string& path, const nlohmann::json* body, nlohmann::json* result) const;
  Status patch(const std::string& path, const nlohmann::json* body, nlohmann::json* result) const;
  Status del(const std::string& path) const;
  Status deleteJSON(const std::string& path, nlohmann::json* result) const;

 private:
  HttpRequest makeRequest(const std::string& method, const std::string& path) const;
  std::string baseURL_;
  std::string token_;
};

Client newClient(const Config& cfg);

// GET /api/auth/me -> user.email.
Result<std::string> currentAccountEmail(const Client& c);

// For listings with --json: prints the body when asked (returns true), else decodes it into
// result when given and not empty.
Result<bool> fetchJSON(const Client& c, const std::string& path, bool print,
                       nlohmann::json* result);

}  // namespace tolvane
