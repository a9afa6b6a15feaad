/*
 * Starts and stops the process-wide error reporter. Init builds a client and binds it to the
 * current hub, and Flush and Close act on whatever client that hub holds. CaptureCurrentException
 * reports the exception in flight under its readable type name.
 */
#include "cli/telemetry/sentry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#ifndef PELMISTO_SENTRY_DSN
// Without the build setting the built-in DSN is empty, and Init then leaves reporting off.
#define PELMISTO_SENTRY_DSN ""
#endif

namespace pelmisto::cli::telemetry::sentry {
namespace {

// Limit for one delivery; a flush or close gives up earlier on its own.
constexpr std::chrono::seconds kSendTimeout{10};

// The readable name of a type ("std::runtime_error").
std::string typeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd string, which std::free releases. On failure the mangled
  // name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

}  // namespace

std::string BuiltInDsn() { return PELMISTO_SENTRY_DSN; }

core::Error Init(Options options) {
  if (options.dsn.empty()) return {};
  if (!options.http) options.http = core::NewHttpClient({.timeout = kSendTimeout});
  if (!options.secrets) options.secrets = ProcessSecrets();
  // The DSN's public key joins the process secrets only when the DSN parses. An unparsable DSN
  // goes on to Client::New, which returns the error.
  if (auto dsn = Dsn::Parse(options.dsn); dsn.ok()) ProcessSecrets()->Add(dsn->PublicKey());
  auto client = Client::New(std::move(options));
  if (!client.ok()) return client.error();
  CurrentHub()->BindClient(std::move(client).value());
  return {};
}

std::string CaptureCurrentException(const std::shared_ptr<Hub>& hub) {
  std::exception_ptr current = std::current_exception();
  if (!current) return "";
  try {
    // Rethrowing lets the catch clauses see the exception, and typeid on the caught reference
    // names its most-derived class.
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return hub->CaptureException(typeName(typeid(e)), e.what());
  } catch (...) {
    return hub->CaptureException("unknown", "unknown");
  }
}

bool Flush(std::chrono::milliseconds limit) { return CurrentHub()->Flush(limit); }

void Close(std::chrono::milliseconds limit) {
  auto client = CurrentHub()->GetClient();
  if (!client) return;
  client->Close(limit);
  CurrentHub()->BindClient(nullptr);
}

}  // namespace pelmisto::cli::telemetry::sentry
