/*
 * Serves the browser side of the login callback. It builds the static result pages and
 * HTML-escapes any message shown in them. CallbackQueues moves through open, claimed and decided
 * under one mutex. handleAuthCallback claims the single slot and passes the code or the error on
 * through the queues. It then waits a bounded time for the login's verdict and picks the page to
 * send from it.
 */
#include "cli/commands/auth_callback.h"

namespace pelmisto::cli {

namespace {

// The lines both pages share before the mark.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Pelmisto CLI</title></head>\n"
    "<body style=\"font-family:system-ui;display:flex;justify-content:center;align-items:center;"
    "min-height:100vh;margin:0;background:#fafafa\">\n"
    "<div style=\"text-align:center;max-width:400px;padding:40px;border:1px solid #e0e0e0;"
    "border-radius:10px;background:#fff;box-shadow:0 2px 10px rgba(0,0,0,0.1)\">\n";

// Ends the document, closing the div, body and html that kPageHead opened.
constexpr std::string_view kCompletionBody =
    "<div style=\"font-size:48px;margin-bottom:20px\">\u2713</div>\n"
    "<h1 style=\"margin:0 0 10px\">Authorization Complete</h1>\n"
    "<p style=\"color:#666\">You can close this window now.</p>\n"
    "</div></body></html>";

// Leaves the paragraph open; cancellationPage inserts the escaped message and kCancellationBottom
// closes it.
constexpr std::string_view kCancellationTop =
    "<div style=\"font-size:48px;margin-bottom:20px\">\u2717</div>\n"
    "<h1 style=\"margin:0 0 10px\">Authorization Cancelled</h1>\n"
    "<p style=\"color:#666\">";

constexpr std::string_view kResultInTerminalBody =
    "<div style=\"font-size:48px;margin-bottom:20px\">\u2139</div>\n"
    "<h1 style=\"margin:0 0 10px\">Login Result in Terminal</h1>\n"
    "<p style=\"color:#666\">The login was still finishing when this page was sent; its result is shown in your "
    "terminal.</p>\n"
    "<p style=\"color:#999;font-size:14px\">You can close this tab and return to your terminal.</p>\n"
    "</div></body></html>";

constexpr std::string_view kCancellationBottom =
    "</p>\n"
    "<p style=\"color:#999;font-size:14px\">You can close this tab and return to your terminal.</p>\n"
    "</div></body></html>";

}  // namespace

std::string_view completionPage() {
  // Built once on the first call, so the returned view stays valid for the rest of the program.
  static const std::string page = std::string(kPageHead) + std::string(kCompletionBody);
  return page;
}

std::string cancellationPage(std::string_view message) {
  std::string page(kPageHead);
  page += kCancellationTop;
  // The message can come from a query parameter, so escaping makes its characters appear as text
  // rather than markup.
  page += htmlEscape(message);
  page += kCancellationBottom;
  return page;
}

std::string_view resultInTerminalPage() {
  static const std::string page = std::string(kPageHead) + std::string(kResultInTerminalBody);
  return page;
}

// For example, a<b & "c" becomes a&lt;b &amp; &#34;c&#34;; the reserve is only a lower bound.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool CallbackQueues::Claim() {
  std::lock_guard lock(mu_);
  // Only the first caller while the stage is open wins; a second callback, or one after the end,
  // gets false.
  if (stage_ != stage::kOpen) return false;
  stage_ = stage::kClaimed;
  return true;
}

// Sets the verdict from any stage, replacing any earlier reason, and wakes every waiter; an empty
// reason means success.
void CallbackQueues::Decide(std::string reason) {
  std::lock_guard lock(mu_);
  stage_ = stage::kDecided;
  reason_ = std::move(reason);
  decided_.notify_all();
}

void CallbackQueues::End() {
  std::lock_guard lock(mu_);
  // Keeps an existing verdict; otherwise the waiter sees a cancellation with kLoginEndedReason.
  if (stage_ == stage::kDecided) return;
  stage_ = stage::kDecided;
  reason_ = std::string(kLoginEndedReason);
  decided_.notify_all();
}

std::optional<std::string> CallbackQueues::AwaitVerdict(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate returns at once when already decided and ignores spurious wakeups; a timeout
  // gives nullopt.
  if (!decided_.wait_for(lock, limit, [this] { return stage_ == stage::kDecided; })) return std::nullopt;
  return reason_;
}

void handleAuthCallback(CallbackQueues& queues, const callbackRequest& req, callbackReply& res,
                        std::chrono::milliseconds verdict_wait) {
  const std::string error = req.Param("error");
  std::string code = req.Param("code");
  // A request carrying neither parameter gets 400 without using up the single claim.
  if (error.empty() && code.empty()) {
    res = callbackReply{400, "", ""};
    return;
  }
  if (!queues.Claim()) {
    res = callbackReply{200, "text/html", cancellationPage(kLoginEndedReason)};
    return;
  }
  if (!error.empty()) {
    std::string description = req.Param("error_description");
    // The description is preferred; error=access_denied with no description shows "access_denied".
    std::string message = description.empty() ? error : description;
    queues.errors.TryPut(core::Error::New(message));
    res = callbackReply{200, "text/html", cancellationPage(message)};
    return;
  }
  queues.codes.TryPut(std::move(code));
  // Holds the browser's request until the login decides, so the page can show the real outcome.
  const auto verdict = queues.AwaitVerdict(verdict_wait);
  if (!verdict) {
    // The verdict did not arrive in time, so a neutral page points to the terminal.
    res = callbackReply{200, "text/html", std::string(resultInTerminalPage())};
  } else if (verdict->empty()) {
    res = callbackReply{200, "text/html", std::string(completionPage())};
  } else {
    res = callbackReply{200, "text/html", cancellationPage(*verdict)};
  }
}

}  // namespace pelmisto::cli
