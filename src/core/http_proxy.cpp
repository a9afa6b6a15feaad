/*
 * Picks a proxy URL and a bypass list for one request from environment variables. The variables
 * are read through a lookup function, so callers can pass their own in place of ProcessEnv.
 */
#include "core/http_proxy.h"

#include <cstdlib>

namespace pelmisto::core {

namespace {

// The first of `lower` and `upper` that is set and not empty.
std::string firstSet(const EnvLookup& env, std::string_view lower, std::string_view upper) {
  for (auto name : {lower, upper}) {
    // An empty name is skipped, which is how upper-case HTTP_PROXY is left out under CGI; a
    // variable set to an empty value counts as unset.
    if (name.empty()) continue;
    if (auto v = env(name); v && !v->empty()) return *v;
  }
  return {};
}

bool isLoopback(std::string_view host) {
  // Brackets are stripped so "[::1]" matches; any "127." prefix and names ending in ".localhost"
  // also count as loopback.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  if (host.size() > 10 && host.substr(host.size() - 10) == ".localhost") return true;
  return host.substr(0, 4) == "127.";
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

ProxyChoice ChooseProxy(std::string_view scheme, std::string_view host, const EnvLookup& env) {
  ProxyChoice choice;
  if (isLoopback(host)) return choice;
  if (scheme == "https") {
    choice.proxy = firstSet(env, "https_proxy", "HTTPS_PROXY");
  } else if (scheme == "http") {
    // Under CGI the HTTP_PROXY variable comes from the client's "Proxy" header.
    bool cgi = env("REQUEST_METHOD").has_value();
    choice.proxy = firstSet(env, "http_proxy", cgi ? "" : "HTTP_PROXY");
  }
  if (choice.proxy.empty()) choice.proxy = firstSet(env, "all_proxy", "ALL_PROXY");
  choice.no_proxy = firstSet(env, "no_proxy", "NO_PROXY");
  return choice;
}

}  // namespace pelmisto::core
