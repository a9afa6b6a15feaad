// The requests of the login's loopback callback: read piece by piece from a
// connection, with a cap on the number and size of the header lines.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmisto::cli {

// One request as the callback sees it.
struct callbackRequest {
  std::string method;                                        // "GET", ...
  std::string path;                                          // the target before "?", as sent
  std::map<std::string, std::string> params;                 // first value of each query parameter, decoded
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, values trimmed

  // The first value of query parameter `name`, or empty.
  std::string Param(const std::string& name) const;
  // The values of the headers named `name` (letter case ignored).
  std::vector<std::string> Headers(std::string_view name) const;
};

// What the bytes read so far make.
enum class readState {
  kMore,       // the header section has not ended yet
  kComplete,   // a whole request line and header section
  kTooLarge,   // past the cap on header lines or bytes
  kMalformed,  // not an HTTP/1.x request
};

// Reads one request's line and headers from the bytes of a connection; the
// body, if any, is never read.
class requestReader {
 public:
  // At most `max_headers` header lines and `max_bytes` bytes before the
  // empty line that ends them.
  requestReader(size_t max_headers, size_t max_bytes) : max_headers_(max_headers), max_bytes_(max_bytes) {}

  // Takes the next bytes; once kComplete, kTooLarge or kMalformed, that stays.
  readState Feed(std::string_view bytes);

  // The request, once Feed gave kComplete.
  const callbackRequest& Request() const { return request_; }

 private:
  // Parses the lines gathered so far into the request.
  readState parse();

  size_t max_headers_;                  // cap on header lines
  size_t max_bytes_;                    // cap on the bytes of the header section
  std::string buf_;                     // bytes of the header section so far
  size_t scanned_ = 0;                  // bytes of buf_ already split into lines
  std::vector<std::string> lines_;      // complete lines, line ends removed
  readState state_ = readState::kMore;  // outcome so far
  callbackRequest request_;             // the parsed request
};

// `s` with "+" as a blank and each %XX as its byte (a "%" not followed by two
// hex digits stays as it is).
std::string decodeQueryComponent(std::string_view s);

// The query "a=1&b=2" as a map holding the first value of each key.
std::map<std::string, std::string> parseQuery(std::string_view query);

}  // namespace pelmisto::cli
