// The error reporter's client: turns events and transactions into envelopes
// for its project and hands them to the background transport.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cli/telemetry/secret_filter.h"
#include "cli/telemetry/sentry_dsn.h"
#include "cli/telemetry/sentry_event.h"
#include "cli/telemetry/sentry_transport.h"
#include "core/http.h"
#include "core/result.h"

namespace pelmisto::cli::telemetry::sentry {

// Whether transactions and spans are recorded at all.
enum class Tracing { kOff, kOn };

// Start options of the error reporter.
struct Options {
  std::string dsn;          // empty: nothing is ever sent
  std::string release;      // e.g. "pelmisto-cli@0.5.27"
  std::string environment;  // e.g. "production"
  Tracing tracing = Tracing::kOff;
  double traces_sample_rate = 0.0;  // share of transactions sent, 0 to 1
  // Sends the envelopes; the start-up functions fill in the real client.
  std::shared_ptr<core::HttpClient> http;
  // The process's secrets, kept out of every payload besides the DSN key (optional).
  std::shared_ptr<const SecretFilter> secrets;
};

// One configured client. Safe for concurrent use.
class Client {
 public:
  // A client for `options`, whose DSN must be valid and whose `http` is set.
  static core::Result<std::shared_ptr<Client>> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues `event` with `scope`; returns its event id.
  std::string CaptureEvent(Event event, const ScopeData& scope);
  // Queues a finished transaction with `scope`, within the service's size
  // limit (see FitTransaction); one that cannot fit is dropped.
  void CaptureTransaction(const TransactionRecord& tx, const ScopeData& scope);
  // Whether a new transaction is to be recorded (tracing on, and sampled in).
  bool SampleTransaction() const;
  // Registers a secret that must never leave in a payload.
  void AddSecret(std::string_view secret) { secrets_.Add(secret); }
  // Waits up to `limit` for the queued envelopes; true when all went out.
  bool Flush(std::chrono::milliseconds limit) { return transport_->Flush(limit); }
  // Flushes within `limit`, then stops the sender for good.
  void Close(std::chrono::milliseconds limit) { transport_->Close(limit); }

 private:
  Client(Options options, Dsn dsn, std::unique_ptr<Transport> transport);
  // Masks the client's and the process's secrets in `value`, in place.
  void scrub(nlohmann::ordered_json& value) const;
  void send(const std::string& event_id, std::string_view type, nlohmann::ordered_json payload);

  Options options_;
  Dsn dsn_;
  SecretFilter secrets_;
  std::unique_ptr<Transport> transport_;
};

// The X-Sentry-Auth header value for `public_key`.
std::string AuthHeader(std::string_view public_key);

}  // namespace pelmisto::cli::telemetry::sentry
