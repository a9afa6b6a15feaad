// Choice of the proxy for one request from the usual environment variables,
// in both letter cases, the way command-line users expect.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmisto::core {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The proxy settings for one request.
struct ProxyChoice {
  std::string proxy;     // proxy URL; empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy (curl's no_proxy syntax)
};

// The proxy for a request with `scheme` ("http" or "https") to `host`:
// <scheme>_proxy, then ALL_PROXY, each lower case first, then upper case
// (HTTP_PROXY is ignored under CGI, where a client can set it); loopback
// hosts ("localhost", 127.0.0.0/8, ::1) always connect directly.
ProxyChoice ChooseProxy(std::string_view scheme, std::string_view host, const EnvLookup& env);

// The process environment as an EnvLookup.
std::optional<std::string> ProcessEnv(std::string_view name);

}  // namespace pelmisto::core
