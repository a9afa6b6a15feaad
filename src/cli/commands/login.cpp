#include "cli/commands/login.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cli/auth/auth_code.h"
#include "cli/auth/token_store.h"
#include "cli/commands/auth_callback.h"
#include "cli/commands/login_server.h"
#include "cli/telemetry/metrics.h"
#include "cli/telemetry/sentry_hub.h"
#include "core/files.h"
#include "core/log/logger.h"
#include "core/platform_browser.h"
#include "core/terminal_text.h"
#include "core/url_escape.h"

namespace pelmisto::cli {

namespace {

// Writes `text` on standard output at once.
void say(std::string_view text) { std::cout << text << std::flush; }

// A failure the user would otherwise never see: printed in the commands'
// failure form, on standard output like every login message, and returned.
// Its text may quote paths and replies, so control characters are escaped.
core::Error reported(core::Error err) {
  say(fmt::format("\n  Error: {}\n\n", core::TerminalSafe(err.Text())));
  return err;
}

// What ended the wait for the callback.
enum class WaitEnd { kCode, kDenied, kTimedOut, kContextEnded };

// Waits for a code, a reported error, the limit or the context's end.
WaitEnd waitForCallback(const core::Context& ctx, CallbackQueues& q, std::chrono::milliseconds limit, std::string& code,
                        core::Error& denied) {
  auto [wait_ctx, cancel] = core::WithTimeout(ctx, limit);
  struct CancelAtEnd {
    core::CancelFunc fn;
    ~CancelAtEnd() { fn(); }
  } cancel_at_end{cancel};
  while (core::WaitAny(wait_ctx, q.codes, q.errors)) {
    if (q.codes.TryGet(code) == core::TakeStatus::kItem) return WaitEnd::kCode;
    if (q.errors.TryGet(denied) == core::TakeStatus::kItem) return WaitEnd::kDenied;
  }
  return ctx.Done() ? WaitEnd::kContextEnded : WaitEnd::kTimedOut;
}

// What the login made of the code it took.
struct verdict {
  core::Error err;          // what the login returns; none once signed in
  std::string page_reason;  // the callback's page: empty once the token is stored, else why it failed
  std::string printed;      // the lines for the terminal
};

// Checks the code against `challenge`, stores the token with `save_token`
// and sets the user; prints nothing.
verdict judgeCode(const std::string& code, const std::string& challenge,
                  const std::function<core::Error(std::string_view)>& save_token) {
  auto payload = auth::decodeAuthCode(code);
  if (!payload) {
    return {payload.error(), fmt::format("Invalid authorization code: {}", payload.error().Text()),
            fmt::format("\n  Invalid authorization code: {}\n\n", core::TerminalSafe(payload.error().Text()))};
  }
  telemetry::AddSecret(payload->SessionJWT);
  if (payload->CodeChallenge != challenge) {
    return {core::Error::New("PKCE challenge mismatch"), "Authorization code verification failed.",
            "\n  Authorization code verification failed.\n\n"};
  }
  if (auto err = save_token ? save_token(payload->SessionJWT) : auth::SetAccessToken(payload->SessionJWT)) {
    return {err, fmt::format("Failed to save credentials: {}", err.Text()),
            fmt::format("\n  Failed to save credentials: {}\n\n", core::TerminalSafe(err.Text()))};
  }
  std::string member = payload->MemberID;
  if (member.empty()) member = auth::ExtractMemberIDFromSessionJWT(payload->SessionJWT).value_or("");
  if (!member.empty()) telemetry::sentry::SetUserContext(member, "");
  return {{}, "", "\n  Logged in successfully.\n\n"};
}

// True unless the token file is known to be missing; a file that cannot be
// looked at is left for the removal to report.
bool tokenFileMayExist() {
  auto path = auth::getTokenPath();
  if (!path) return true;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(*path, ec);
  return status.type() != std::filesystem::file_type::not_found;
}

// Tells the user that PELMISTO_TOKEN, when set, still signs them in.
void noteTokenVariable() {
  if (const char* v = std::getenv("PELMISTO_TOKEN"); v != nullptr && *v != '\0') {
    say("\n  Note: PELMISTO_TOKEN is set in your environment and still signs you in; unset it to log out "
        "completely.\n\n");
  }
}

}  // namespace

std::string getWebBaseURL() {
  if (const char* v = std::getenv("PELMISTO_WEB_URL"); v != nullptr && *v != '\0') return v;
  return std::string(kDefaultWebBaseURL);
}

std::string authorizeURL(std::string_view web_base, std::string_view challenge, std::string_view redirect_uri) {
  return fmt::format("{}/cli-authorize?code_challenge={}&code_challenge_method=S256&redirect_uri={}", web_base,
                     core::QueryEscape(challenge), core::QueryEscape(redirect_uri));
}

core::Error openBrowser(std::string_view url) { return core::OpenBrowser(url); }

core::Error Login(const core::Context& ctx) { return Login(ctx, LoginOptions{}); }

core::Error Login(const core::Context& ctx, const LoginOptions& options) {
  if (auth::IsAuthenticated()) {
    say("\n  Already logged in. Use 'pelmisto logout' to sign out first.\n\n");
    return {};
  }
  auto verifier = options.make_verifier ? options.make_verifier() : auth::generateCodeVerifier();
  if (!verifier) return reported(core::Error::Wrap("generating code verifier", verifier.error()));
  const std::string challenge = auth::generateCodeChallenge(*verifier);

  CallbackQueues queues;
  const auto verdict_wait = options.server_limits.answer_deadline;
  CallbackServer server(
      [&queues, verdict_wait](const callbackRequest& req) {
        callbackReply res;
        handleAuthCallback(queues, req, res, verdict_wait);
        return res;
      },
      options.server_limits);
  // However the login ends, a callback still waiting for its verdict is
  // answered before the server stops (this runs first, being declared later).
  struct EndAtExit {
    CallbackQueues& q;
    ~EndAtExit() { q.End(); }
  } end_at_exit{queues};
  auto port = server.Start(ctx, options.listen_host);
  if (!port) return reported(core::Error::Wrap("starting callback server", port.error()));
  const std::string url = authorizeURL(getWebBaseURL(), challenge, fmt::format("http://127.0.0.1:{}/callback", *port));

  auto err = options.open_browser ? options.open_browser(url) : openBrowser(url);
  if (err) {
    core::log::Debug(ctx, "Failed to open browser", {{"error", err}});
    say("\n  Visit this URL to log in:\n");
  } else {
    say("\n  Opening browser to log in...\n\n  If your browser didn't open, visit:\n");
  }
  // The address is built from the web address setting: shown escaped.
  say(fmt::format("  {}\n\n  Waiting for authorization...\n", core::TerminalSafe(url)));

  std::string code;
  core::Error denied;
  switch (waitForCallback(ctx, queues, options.wait_limit, code, denied)) {
    case WaitEnd::kContextEnded:
      return ctx.Err();
    case WaitEnd::kTimedOut:
      say("\n  Authorization timed out. Please try again.\n\n");
      return core::Error::New("authorization timed out");
    case WaitEnd::kDenied:
      say(fmt::format("\n  Authorization denied: {}\n\n", core::TerminalSafe(denied.Text())));
      return denied;
    case WaitEnd::kCode:
      break;
  }
  auto v = judgeCode(code, challenge, options.save_token);
  // The page learns the verdict first: a terminal that is paused, or an
  // output pipe nobody reads, must not turn a stored token into a page that
  // says otherwise.
  queues.Decide(std::move(v.page_reason));
  say(v.printed);
  return v.err;
}

core::Error Logout(const core::Context& /*ctx*/) {
  // A token left in a temporary file by a killed run goes with the stored one.
  auth::RemoveLeftoverTokenFiles();
  // PELMISTO_TOKEN signs the user in without a file: there is nothing to
  // remove then, and the note says what still signs the user in.
  if (!auth::IsAuthenticated() || !tokenFileMayExist()) {
    say("\n  Not currently logged in.\n\n");
    noteTokenVariable();
    return {};
  }
  if (auto err = auth::DeleteAccessToken()) return reported(core::Error::Wrap("failed to log out", err));
  say("\n  Logged out successfully.\n\n");
  noteTokenVariable();
  return {};
}

}  // namespace pelmisto::cli
