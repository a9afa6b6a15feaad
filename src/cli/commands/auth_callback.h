// The loopback callback of the browser login: the page the web front end
// sends the browser back to, with either an authorization code or an error.
#pragma once

#include <string>
#include <string_view>

#include "cli/commands/login_server.h"
#include "core/error.h"
#include "core/queue.h"

namespace pelmisto::cli {

// What the callback hands to the waiting login: one slot each, and a value
// that finds its slot taken is dropped, so a request never waits on them.
struct CallbackQueues {
  core::BoundedQueue<std::string> codes{1};   // authorization codes
  core::BoundedQueue<core::Error> errors{1};  // errors the front end reported
};

// The page shown after a code arrived.
std::string_view completionPage();

// The page shown after the front end reported an error; `message` is
// HTML-escaped into it.
std::string cancellationPage(std::string_view message);

// `s` with &, ', <, > and " written as &amp;, &#39;, &lt;, &gt; and &#34;.
std::string htmlEscape(std::string_view s);

// Why `code` will not sign in with `challenge`, as the login tells the user
// ("Invalid authorization code: ..." or "Authorization code verification
// failed."); empty when it will.
std::string codeProblem(std::string_view code, std::string_view challenge);

// Serves "/callback" of the login that sent `challenge`: an "error" (with
// "error_description" preferred as the message) goes to the error slot and
// gets the cancellation page; else a missing "code" gets status 400 with no
// body; else the code goes to the code slot and gets the completion page when
// it signs in, or the cancellation page with the reason when it does not. The
// value is offered before the page is written.
void handleAuthCallback(CallbackQueues& queues, std::string_view challenge, const callbackRequest& req,
                        callbackReply& res);

}  // namespace pelmisto::cli
