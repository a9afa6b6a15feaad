// The loopback callback of the browser login: the page the web front end
// sends the browser back to, with either an authorization code or an error.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/queue.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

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

// Serves "/callback": an "error" (with "error_description" preferred as the
// message) goes to the error slot and gets the cancellation page; else a
// missing "code" gets status 400 with no body; else the code goes to the code
// slot and gets the completion page. The value is offered before the page is
// written.
void handleAuthCallback(CallbackQueues& queues, const httplib::Request& req, httplib::Response& res);

}  // namespace pelmisto::cli
