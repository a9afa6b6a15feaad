// The loopback callback of the browser login: the page the web front end
// sends the browser back to, with either an authorization code or an error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/login_server.h"
#include "core/error.h"
#include "core/queue.h"

namespace pelmisto::cli {

// The reason on the page of a callback that came after the login took a value
// or stopped waiting.
inline constexpr std::string_view kLoginEndedReason = "this login has already ended";

// What the callback hands to the waiting login: one slot each, and only the
// first callback's value is taken, so a request never waits on them. The
// login's verdict on a code it took goes back to that callback's page.
class CallbackQueues {
 public:
  core::BoundedQueue<std::string> codes{1};   // authorization codes
  core::BoundedQueue<core::Error> errors{1};  // errors the front end reported

  // Takes the login for one callback's value: true for the first callback
  // while the login waits; false once a value was taken or the login ended.
  bool Claim();
  // The login's verdict on the code it took: empty when the token is stored,
  // else the reason the page shows.
  void Decide(std::string reason);
  // The login stopped waiting: a code taken but not judged gets
  // kLoginEndedReason, and no later callback is taken.
  void End();
  // The verdict on the claimed code, waiting up to `limit` for it; empty
  // when none came in time.
  std::optional<std::string> AwaitVerdict(std::chrono::milliseconds limit);

 private:
  enum class stage { kOpen, kClaimed, kDecided };
  std::mutex mu_;
  std::condition_variable decided_;
  stage stage_ = stage::kOpen;
  std::string reason_;
};

// The page shown after a code arrived.
std::string_view completionPage();

// The page shown after the front end reported an error; `message` is
// HTML-escaped into it.
std::string cancellationPage(std::string_view message);

// The page shown when the login's verdict on the code did not come within the
// page's wait: it claims no outcome and points to the terminal.
std::string_view resultInTerminalPage();

// `s` with &, ', <, > and " written as &amp;, &#39;, &lt;, &gt; and &#34;.
std::string htmlEscape(std::string_view s);

// Serves "/callback": an "error" (with "error_description" preferred as the
// message) goes to the error slot and gets the cancellation page with the
// message; else a missing "code" gets status 400 with no body; else the code
// goes to the code slot and the page waits up to `verdict_wait` for the
// login's verdict: the completion page once the token is stored, the
// cancellation page with the reason when the login failed, and
// resultInTerminalPage when no verdict came in time. A callback whose value
// is not taken (another came first, or the login ended) gets the
// cancellation page with kLoginEndedReason.
void handleAuthCallback(CallbackQueues& queues, const callbackRequest& req, callbackReply& res,
                        std::chrono::milliseconds verdict_wait);

}  // namespace pelmisto::cli
