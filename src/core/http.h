// HTTP client: one request at a time, one overall time limit per exchange,
// proxies from the environment. The outside world stays behind this interface.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace pelmisto::core {

// One HTTP request.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};

// One HTTP response; any status is a response, not an error.
struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  // The first header of that name (letter case ignored), or empty.
  std::string Header(std::string_view name) const;
};

// Sends requests. Errors are transport failures (no connection, time limit
// passed, the context ended); they never carry request headers or bodies.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `req` and waits for the whole response.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

// Settings of the libcurl-based client.
struct HttpClientOptions {
  // Limit for the whole exchange: connect, send, wait, read the body.
  std::chrono::milliseconds timeout{30000};
};

// The real client over libcurl: no retries; proxies from http_proxy,
// https_proxy, no_proxy and their upper-case forms.
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

}  // namespace pelmisto::core
