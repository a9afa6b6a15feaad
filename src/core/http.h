// HTTP client: one request at a time, one overall time limit per exchange,
// proxies from the environment. The outside world stays behind this interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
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

// Where an exchange failed, for callers that word the two cases apart.
enum class HttpStage {
  kRequest,  // the request could not be built (bad URL, bad header)
  kNoReply,  // no complete reply header arrived (connect, TLS, time limit)
  kBody,     // the reply header arrived but its body could not be read in full
};

// Detail of every error from HttpClient::Do; find it with ErrorAs<HttpFailure>.
struct HttpFailure : ErrorDetail {
  HttpStage stage;
  int status;  // the reply's status for kBody, else 0
  HttpFailure(HttpStage s, int st) : stage(s), status(st) {}
};

// Cause of an error from an exchange that ran past the client's own limit.
const Error& HttpTimeoutExceeded();
// Cause of an error from a reply whose body passed the client's size limit.
const Error& HttpBodyTooLarge();

// The default limit of a reply body: far above any real reply of the service,
// low enough that a hostile or broken server cannot exhaust memory.
inline constexpr std::size_t kMaxReplyBody = std::size_t{64} << 20;

// Sends requests. Errors are transport failures (no connection, time limit
// passed, the context ended) worded as `Get "URL": <reason>`; they never carry
// request headers or bodies.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `req` and waits for the whole response. Ends early, with the
  // context's error as cause, when `ctx` is cancelled or passes its deadline.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

// Settings of the libcurl-based client.
struct HttpClientOptions {
  // Limit for the whole exchange: connect, send, wait, read the body.
  // Zero means no limit of the client's own.
  std::chrono::milliseconds timeout{30000};
  // Largest reply body read; a longer one fails the exchange (stage kBody).
  std::size_t max_body = kMaxReplyBody;
};

// The real client over libcurl: no retries, no redirects followed, http and
// https only; proxies from http_proxy, https_proxy, no_proxy, all_proxy and
// their upper-case forms (lower case wins); loopback hosts never proxied.
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

}  // namespace pelmisto::core
