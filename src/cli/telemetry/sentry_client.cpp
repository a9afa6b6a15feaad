/*
 * Builds each event or transaction payload and masks the DSN key and the process's secrets in it.
 * It then wraps the payload in an envelope for the DSN and hands it to the transport, which sends
 * in the background. New parses the DSN and starts the transport before making the client, so a
 * client exists only with a running sender. Transactions are trimmed by FitTransaction to the
 * envelope budget before they are queued.
 */
#include "cli/telemetry/sentry_client.h"

#include "cli/telemetry/random_id.h"
#include "cli/telemetry/sentry_size_limit.h"

#ifndef PELMISTO_VERSION
#define PELMISTO_VERSION "dev"
#endif

namespace pelmisto::cli::telemetry::sentry {

core::Result<std::shared_ptr<Client>> Client::New(Options options) {
  auto dsn = Dsn::Parse(options.dsn);
  if (!dsn.ok()) return dsn.error();
  if (!options.http) return core::Error::New("error reporter needs an HTTP client");
  auto transport = Transport::Start(options.http, dsn->EnvelopeUrl(), AuthHeader(dsn->PublicKey()));
  if (!transport.ok()) return transport.error();
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(dsn).value(), std::move(*transport)));
}

Client::Client(Options options, Dsn dsn, std::unique_ptr<Transport> transport)
    : options_(std::move(options)), dsn_(std::move(dsn)), transport_(std::move(transport)) {
  secrets_.Add(dsn_.PublicKey());
}

// With a zero limit nothing still queued is waited for.
Client::~Client() { transport_->Close(std::chrono::milliseconds(0)); }

std::string Client::CaptureEvent(Event event, const ScopeData& scope) {
  // An empty id gets 16 random bytes, written as 32 hex digits.
  if (event.event_id.empty()) event.event_id = RandomHex(16);
  send(event.event_id, "event", EventPayload(event, scope, {options_.release, options_.environment}));
  return event.event_id;
}

void Client::CaptureTransaction(const TransactionRecord& tx, const ScopeData& scope) {
  const ReleaseInfo release{options_.release, options_.environment};
  // One send time serves both the measured framing and the final envelope, so both frames are
  // built from the same time.
  const auto sent_at = std::chrono::system_clock::now();
  // The envelope's lines around the payload, with room for the largest length it can name.
  const std::size_t framing = BuildEnvelope(tx.event_id, dsn_.Text(), "transaction", "", sent_at).size() - 1 +
                              std::to_string(kTransactionEnvelopeBudget).size();
  // When the framing alone reaches the budget no payload can fit, so nothing is built.
  if (framing >= kTransactionEnvelopeBudget) return;
  auto write = [&](const TransactionRecord& t) {
    nlohmann::ordered_json payload = TransactionPayload(t, scope, release);
    // Scrubbed before measuring, because masking a secret can change the text's length.
    scrub(payload);
    return DumpJson(payload);
  };
  auto payload = FitTransaction(tx, kTransactionEnvelopeBudget - framing, write,
                                [this](nlohmann::ordered_json& value) { scrub(value); });
  if (!payload) return;  // the service would refuse it whole
  transport_->Send(BuildEnvelope(tx.event_id, dsn_.Text(), "transaction", *payload, sent_at));
}

bool Client::SampleTransaction() const {
  if (options_.tracing != Tracing::kOn || options_.traces_sample_rate <= 0) return false;
  // A rate of 1 or more samples every transaction without drawing a number. A rate of 0.25 keeps a
  // transaction when the draw is below 0.25, about one in four.
  return options_.traces_sample_rate >= 1 || RandomUnit() < options_.traces_sample_rate;
}

void Client::scrub(nlohmann::ordered_json& value) const {
  secrets_.ScrubJson(value);
  if (options_.secrets) options_.secrets->ScrubJson(value);
}

void Client::send(const std::string& event_id, std::string_view type, nlohmann::ordered_json payload) {
  scrub(payload);
  transport_->Send(BuildEnvelope(event_id, dsn_.Text(), type, DumpJson(payload), std::chrono::system_clock::now()));
}

std::string AuthHeader(std::string_view public_key) {
  // The adjacent literals join at compile time. With the version unset the header ends in ",
  // sentry_client=pelmisto/dev".
  return "Sentry sentry_version=7, sentry_key=" + std::string(public_key) +
         ", sentry_client=pelmisto/" PELMISTO_VERSION;
}

}  // namespace pelmisto::cli::telemetry::sentry
