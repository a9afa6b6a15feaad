/*
 * Sends one HTTP request through libcurl's multi interface and returns the whole reply or a typed
 * error. Do picks a time limit from the client's options and the context's deadline. prepare
 * checks the URL and headers and loads them, with the proxy choice, into an Exchange's easy
 * handle. run then drives the transfer until it finishes, the context ends or an error stops it.
 * The body and header callbacks write into that same Exchange, and run reads its flags afterwards
 * to choose the stage, status and wording of a failure built by failure().
 */
#include "core/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/http_proxy.h"
#include "core/url_redact.h"

namespace pelmisto::core {

// Each call returns the same static object, so every client timeout carries one shared cause.
const Error& HttpTimeoutExceeded() {
  static const Error kErr = Error::New("timeout exceeded");
  return kErr;
}

const Error& HttpBodyTooLarge() {
  static const Error kErr = Error::New("reply body too large");
  return kErr;
}

namespace {

// Equal only when the lengths match, since std::equal gets both ends; the cast to unsigned char
// keeps negative char values out of tolower.
bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Linear scan in arrival order, so among repeated headers the first wins; a missing name and an
// empty value both give an empty string.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

namespace {

// curl_global_init is not thread-safe, so call_once runs it once per process, however many clients
// are built on however many threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as failures name the request.
std::string methodWord(std::string_view method) {
  // Only the letters after the first are lowered: "DELETE" gives "Delete", an empty method gives
  // "Get", while "get" stays "get".
  std::string word(method.empty() ? "GET" : method);
  for (size_t i = 1; i < word.size(); ++i)
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  return word;
}

// "30s", "1.5s" or "250ms": the client's limit as failures state it.
std::string limitText(std::chrono::milliseconds limit) {
  // Whole seconds print bare, longer fractional limits as decimal seconds, and the rest in
  // milliseconds: 30000 gives "30s", 1500 gives "1.5s" and 250 gives "250ms".
  auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms > 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", ms);
}

// "64 MB" or "1000 bytes": a body limit as failures state it.
std::string sizeText(std::size_t bytes) {
  // Only exact multiples of one MiB take the MB form: 64<<20 gives "64 MB", while 1000 bytes or
  // one and a half MiB print as bytes.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// Everything one exchange owns; cleaned up when it goes out of scope.
struct Exchange {
  // Both handles come from the constructor, and Do checks them for null before any other use.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The request header list; libcurl reads it during the transfer, so it lives until the
  // destructor frees it.
  curl_slist* headers = nullptr;
  // libcurl writes its detailed message here on failure, and run prefers it over the generic text
  // of the result code.
  char error_buf[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  bool header_done = false;  // the final reply header has arrived
  // Status of the latest status line, parsed by onHeader; it can be an interim 1xx until the final
  // one arrives.
  int last_status = 0;
  std::size_t max_body = kMaxReplyBody;
  bool body_too_large = false;  // the body passed max_body; the transfer was stopped

  Exchange() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  // The easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // last because the easy handle points at it.
  ~Exchange() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
};

// Lets a cancelling thread wake the transfer loop, and never after the loop's
// multi handle is gone.
struct Waker {
  std::mutex mu;
  // Guarded by mu so Wake and Detach never overlap; a cancel that arrives after Detach does
  // nothing.
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Returning anything but n makes libcurl abort with a write error, and run checks body_too_large
  // first so the failure names the limit. The subtraction cannot underflow because no append ever
  // passes max_body. For example, with a limit of 1000 and 900 bytes stored, a 200-byte chunk
  // fails since 200 > 100.
  if (n > ex->max_body - ex->response.body.size()) {
    ex->body_too_large = true;
    return 0;  // libcurl stops the transfer
  }
  ex->response.body.append(data, n);
  return n;
}

// Leading spaces and tabs go, and so do trailing spaces, tabs, CR and LF, so a header line loses
// its line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One header line of the reply. A status line starts a new header block (an
// interim 1xx reply may come first); the blank line after a final status
// ends the header.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  std::string_view content = trim(line);
  // A status line resets the header list and the done flag. For "HTTP/1.1 200 OK" the first space
  // is at 8 and the three characters after it give 200, while a line without a space gives 0.
  if (line.substr(0, 5) == "HTTP/") {
    ex->response.headers.clear();
    ex->header_done = false;
    auto sp = content.find(' ');
    ex->last_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(content.substr(sp + 1, 3)).c_str());
  } else if (content.empty()) {
    // A blank line after a 1xx leaves header_done false, so the headers of the final reply replace
    // those of the interim one.
    if (ex->last_status >= 200) ex->header_done = true;
  } else if (auto colon = content.find(':'); colon != std::string_view::npos) {
    // Lines without a colon are ignored; the name is kept as sent and the value trimmed on both
    // sides.
    ex->response.headers.emplace_back(std::string(content.substr(0, colon)),
                                      std::string(trim(content.substr(colon + 1))));
  }
  // Returning the full length tells libcurl to go on.
  return size * count;
}

bool hasHeader(const HttpRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

// Rejects an empty name, or one holding a space, control byte, colon or DEL. Also rejects a value
// holding CR, LF or NUL, since any of these would break a line or add one to the request header.
bool validHeader(const std::pair<std::string, std::string>& h) {
  if (h.first.empty()) return false;
  for (char c : h.first) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return h.second.find_first_of("\r\n", 0) == std::string::npos && h.second.find('\0') == std::string::npos;
}

class CurlClient : public HttpClient {
 public:
  // Every client triggers the process-wide libcurl setup before its first transfer.
  explicit CurlClient(HttpClientOptions options) : options_(options) { globalInit(); }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override;

 private:
  // An error of this request: `<Method> "<url>": <reason>`.
  static Error failure(const HttpRequest& req, HttpStage stage, int status, std::string reason,
                       const Error& cause = {}) {
    // The URL goes through RedactURL, and neither headers nor body appear in the text.
    std::string text = fmt::format("{} \"{}\": {}", methodWord(req.method), RedactURL(req.url), reason);
    return Error::Typed(std::move(text), std::make_shared<HttpFailure>(stage, status), cause);
  }
  Error prepare(Exchange& ex, const HttpRequest& req, long limit_ms) const;
  Result<HttpResponse> run(Exchange& ex, const Context& ctx, const HttpRequest& req, bool ctx_limits) const;

  HttpClientOptions options_;
};

Error CurlClient::prepare(Exchange& ex, const HttpRequest& req, long limit_ms) const {
  // Parsing with the URL API first means a malformed URL, or a scheme other than http or https,
  // fails at stage kRequest before any handle option is set.
  CURLU* url = curl_url();
  CURLUcode uc = curl_url_set(url, CURLUPART_URL, req.url.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
  if (uc == CURLUE_OK) uc = curl_url_get(url, CURLUPART_HOST, &host, 0);
  // Scheme and host are copied before curl_free, so they stay usable for ChooseProxy after the URL
  // handle is gone.
  std::string scheme_text = scheme ? scheme : "";
  std::string host_text = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  if (uc != CURLUE_OK) return failure(req, HttpStage::kRequest, 0, curl_url_strerror(uc));
  if (scheme_text != "http" && scheme_text != "https") {
    return failure(req, HttpStage::kRequest, 0, fmt::format("unsupported protocol scheme \"{}\"", scheme_text));
  }
  for (const auto& h : req.headers) {
    if (!validHeader(h)) return failure(req, HttpStage::kRequest, 0, "invalid header field");
    // Each header becomes one "Name: value" line, in the caller's order.
    ex.headers = curl_slist_append(ex.headers, (h.first + ": " + h.second).c_str());
  }
  // libcurl adds these on its own; the exchange sends only what was asked.
  if (!hasHeader(req, "Content-Type")) ex.headers = curl_slist_append(ex.headers, "Content-Type:");
  ex.headers = curl_slist_append(ex.headers, "Expect:");

  // Proxy selection comes from ChooseProxy; an empty proxy string passed to CURLOPT_PROXY disables
  // libcurl's proxy use, its own environment reading included.
  ProxyChoice proxy = ChooseProxy(scheme_text, host_text, ProcessEnv);
  CURL* e = ex.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without NOSIGNAL libcurl may use signals for timeouts, which does not work in a multithreaded
  // process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so a 3xx comes back as an ordinary response.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.error_buf);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());
  // A proxy's answer to CONNECT is not the reply: keep it out of the header.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!proxy.no_proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  // A zero limit leaves libcurl without a timeout; Do never passes zero when the context has a
  // deadline.
  if (limit_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex.headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  // Both callbacks get the Exchange, so body and headers land in the same response.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  std::string method = req.method.empty() ? "GET" : req.method;
  // HEAD asks for no body, and a GET without a body is a plain GET. Any other method, or a GET
  // with a body, sends the body when there is one or when the method is POST, PUT or PATCH; a POST
  // with an empty body therefore sends a zero length. The method is named explicitly unless it is
  // POST, so DELETE without a body sets only the custom method.
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // libcurl reads the body from req.body in place, so req must outlive the transfer; run works
      // on the same request.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return {};
}

Result<HttpResponse> CurlClient::Do(const Context& ctx, const HttpRequest& req) {
  // A context that has already ended fails at once, before any handle is made.
  if (auto err = ctx.Err()) return failure(req, HttpStage::kNoReply, 0, err.Text(), err);
  Exchange ex;
  if (!ex.easy || !ex.multi) return failure(req, HttpStage::kRequest, 0, "cannot start a transfer");
  // The tighter of the client's own limit and the context's deadline.
  long limit_ms = static_cast<long>(options_.timeout.count());
  bool ctx_limits = false;
  if (auto deadline = ctx.Deadline()) {
    // Time left is rounded up and floored at 1 ms, because 0 would switch libcurl's limit off.
    // With a 30 s client limit and a deadline 5 s away, the limit becomes 5000 ms and ctx_limits
    // marks the deadline as its source.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    left = std::max<decltype(left)>(left, 1);
    // With a client limit of zero, any deadline takes over.
    if (limit_ms <= 0 || left < limit_ms) {
      limit_ms = static_cast<long>(left);
      ctx_limits = true;
    }
  }
  ex.max_body = options_.max_body;
  if (auto err = prepare(ex, req, limit_ms)) return err;
  return run(ex, ctx, req, ctx_limits);
}

Result<HttpResponse> CurlClient::run(Exchange& ex, const Context& ctx, const HttpRequest& req, bool ctx_limits) const {
  // The cancel callback holds its own reference to the Waker, so a late call still finds a live
  // object. Detach runs on every return and keeps that call from touching the multi handle after
  // the Exchange is destroyed.
  auto waker = std::make_shared<Waker>();
  waker->multi = ex.multi;
  DoneCallback on_cancel = ctx.OnCancel([waker] { waker->Wake(); });
  struct DetachOnExit {
    Waker& w;
    ~DetachOnExit() { w.Detach(); }
  } detach{*waker};

  curl_multi_add_handle(ex.multi, ex.easy);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    // Context end is checked before each round, and Wake interrupts curl_multi_poll so a cancel
    // reaches this check without waiting out the poll.
    if (ctx.Done()) break;
    int running = 0;
    CURLMcode mc = curl_multi_perform(ex.multi, &running);
    if (mc != CURLM_OK) return failure(req, HttpStage::kNoReply, 0, curl_multi_strerror(mc));
    int queued = 0;
    // Drains every queued message; only a DONE message ends the loop, and it carries the easy
    // handle's result.
    while (CURLMsg* msg = curl_multi_info_read(ex.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    // Waits up to one second for socket activity, or less if Wake is called, then loops.
    mc = curl_multi_poll(ex.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return failure(req, HttpStage::kNoReply, 0, curl_multi_strerror(mc));
  }
  // A complete final header puts any later failure at stage kBody with the reply's status;
  // otherwise the stage is kNoReply with status 0.
  HttpStage stage = ex.header_done ? HttpStage::kBody : HttpStage::kNoReply;
  int status = ex.header_done ? ex.last_status : 0;
  if (!finished) {
    // Leaving the loop without a DONE message reports the context's error, or Canceled when the
    // context has none.
    Error err = ctx.Err() ? ctx.Err() : Canceled();
    return failure(req, stage, status, err.Text(), err);
  }
  // Checked before the result code, which is a write error in this case, so the text states the
  // limit, such as "reply body larger than the limit of 64 MB".
  if (ex.body_too_large) {
    return failure(req, HttpStage::kBody, status,
                   fmt::format("reply body larger than the limit of {}", sizeText(ex.max_body)), HttpBodyTooLarge());
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // A timeout set by the context's deadline is reported as DeadlineExceeded. One set by the
    // client's own limit names that limit, such as "timeout exceeded (limit 30s)".
    if (ctx_limits) return failure(req, stage, status, DeadlineExceeded().Text(), DeadlineExceeded());
    return failure(req, stage, status, fmt::format("timeout exceeded (limit {})", limitText(options_.timeout)),
                   HttpTimeoutExceeded());
  }
  if (result != CURLE_OK) {
    // libcurl's detailed message when it wrote one, else the generic text of the code.
    std::string reason = ex.error_buf[0] ? ex.error_buf : curl_easy_strerror(result);
    return failure(req, stage, status, reason);
  }
  long code = 0;
  // Any status, 4xx and 5xx included, is a successful response.
  curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &code);
  ex.response.status = static_cast<int>(code);
  return std::move(ex.response);
}

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) { return std::make_shared<CurlClient>(options); }

}  // namespace pelmisto::core
