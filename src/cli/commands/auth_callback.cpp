#include "cli/commands/auth_callback.h"

#include <httplib.h>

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

constexpr std::string_view kCompletionBody =
    "<div style=\"font-size:48px;margin-bottom:20px\">\u2713</div>\n"
    "<h1 style=\"margin:0 0 10px\">Authorization Complete</h1>\n"
    "<p style=\"color:#666\">You can close this window now.</p>\n"
    "</div></body></html>";

constexpr std::string_view kCancellationTop =
    "<div style=\"font-size:48px;margin-bottom:20px\">\u2717</div>\n"
    "<h1 style=\"margin:0 0 10px\">Authorization Cancelled</h1>\n"
    "<p style=\"color:#666\">";

constexpr std::string_view kCancellationBottom =
    "</p>\n"
    "<p style=\"color:#999;font-size:14px\">You can close this tab and return to your terminal.</p>\n"
    "</div></body></html>";

// The first value of a query parameter, or empty.
std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name, 0) : std::string();
}

}  // namespace

std::string_view completionPage() {
  static const std::string page = std::string(kPageHead) + std::string(kCompletionBody);
  return page;
}

std::string cancellationPage(std::string_view message) {
  std::string page(kPageHead);
  page += kCancellationTop;
  page += htmlEscape(message);
  page += kCancellationBottom;
  return page;
}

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

void handleAuthCallback(CallbackQueues& queues, const httplib::Request& req, httplib::Response& res) {
  if (std::string error = param(req, "error"); !error.empty()) {
    std::string description = param(req, "error_description");
    std::string message = description.empty() ? error : description;
    queues.errors.TryPut(core::Error::New(message));
    res.status = 200;
    res.set_content(cancellationPage(message), "text/html");
    return;
  }
  std::string code = param(req, "code");
  if (code.empty()) {
    res.status = 400;
    return;
  }
  queues.codes.TryPut(std::move(code));
  res.status = 200;
  res.set_content(std::string(completionPage()), "text/html");
}

}  // namespace pelmisto::cli
