// The `login` and `logout` commands: signing in through the browser with an
// S256 code challenge and a loopback callback, and signing out. Every message,
// failures included, goes to standard output.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/login_server.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace pelmisto::cli {

// The web front end's built-in base: an HTTPS origin without a trailing slash.
inline constexpr std::string_view kDefaultWebBaseURL = "https://app.pelmisto.com";

// PELMISTO_WEB_URL when set and not empty, else the built-in base.
std::string getWebBaseURL();

// "<web base>/cli-authorize?" and the query: "code_challenge",
// "code_challenge_method" ("S256") and "redirect_uri", in that order, each
// value query-escaped.
std::string authorizeURL(std::string_view web_base, std::string_view challenge, std::string_view redirect_uri);

// Starts the system's browser opener with `url` and does not wait for it.
core::Error openBrowser(std::string_view url);

// What a login may be given in place of the real thing (tests only).
struct LoginOptions {
  // How long to wait for the callback.
  std::chrono::milliseconds wait_limit = std::chrono::minutes(5);
  // Makes the code verifier.
  std::function<core::Result<std::string>()> make_verifier;
  // Hands the authorize URL to the browser.
  std::function<core::Error(std::string_view url)> open_browser;
  // Stores the session token.
  std::function<core::Error(std::string_view token)> save_token;
  // The address the callback server listens on (port chosen by the system).
  std::string listen_host = "127.0.0.1";
  // The callback server's per-connection bounds.
  serverLimits server_limits;
};

// The `login` command with the real verifier, opener and five-minute wait.
core::Error Login(const core::Context& ctx);

// The `login` command with `options` (unset functions use the real ones).
core::Error Login(const core::Context& ctx, const LoginOptions& options);

// The `logout` command: removes the stored token.
core::Error Logout(const core::Context& ctx);

}  // namespace pelmisto::cli
