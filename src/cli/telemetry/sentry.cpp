#include "cli/telemetry/sentry.h"

#ifndef PELMISTO_SENTRY_DSN
#define PELMISTO_SENTRY_DSN ""
#endif

namespace pelmisto::cli::telemetry::sentry {
namespace {

// Limit for one delivery; a flush or close gives up earlier on its own.
constexpr std::chrono::seconds kSendTimeout{10};

}  // namespace

std::string BuiltInDsn() { return PELMISTO_SENTRY_DSN; }

core::Error Init(Options options) {
  if (options.dsn.empty()) return {};
  if (!options.http) options.http = core::NewHttpClient({.timeout = kSendTimeout});
  if (!options.secrets) options.secrets = ProcessSecrets();
  if (auto dsn = Dsn::Parse(options.dsn); dsn.ok()) ProcessSecrets()->Add(dsn->PublicKey());
  auto client = Client::New(std::move(options));
  if (!client.ok()) return client.error();
  CurrentHub()->BindClient(std::move(client).value());
  return {};
}

bool Flush(std::chrono::milliseconds limit) { return CurrentHub()->Flush(limit); }

void Close(std::chrono::milliseconds limit) {
  auto client = CurrentHub()->GetClient();
  if (!client) return;
  client->Close(limit);
  CurrentHub()->BindClient(nullptr);
}

}  // namespace pelmisto::cli::telemetry::sentry
