/*
 * Implements the hub and the lookup of a hub from a context. One mutex guards both the client
 * pointer and the scope. Capture methods copy the client and a scope snapshot under that mutex,
 * then call the client unlocked, so sending never holds the hub's lock. HubFor prefers a hub
 * carried by the context and otherwise uses the process-wide hub, which is also the only one
 * SetUserContext and SetGlobalTags change.
 */
#include "cli/telemetry/sentry_hub.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

// Context key of the hub a context carries.
struct HubKey {
  using Value = std::shared_ptr<Hub>;
};

}  // namespace

void Scope::SetTags(const std::map<std::string, std::string>& tags) {
  for (const auto& [key, value] : tags) data_.tags[key] = value;
}

std::shared_ptr<Client> Hub::GetClient() const {
  std::lock_guard lock(mu_);
  return client_;
}

void Hub::BindClient(std::shared_ptr<Client> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

void Hub::ConfigureScope(const std::function<void(Scope&)>& change) {
  std::lock_guard lock(mu_);
  // The lock is held while `change` runs, so it must not call back into this hub; std::mutex is
  // not recursive.
  change(scope_);
}

ScopeData Hub::ScopeSnapshot() const {
  std::lock_guard lock(mu_);
  return scope_.Data();
}

std::string Hub::CaptureEvent(Event event) {
  std::shared_ptr<Client> client;
  ScopeData scope;
  {
    std::lock_guard lock(mu_);
    // With no client the event is dropped and its id is empty.
    if (!client_) return "";
    client = client_;
    scope = scope_.Data();
  }
  return client->CaptureEvent(std::move(event), scope);
}

std::string Hub::CaptureException(std::string type, std::string value) {
  Event event;
  event.level = Level::kError;
  event.exceptions.push_back({std::move(type), std::move(value)});
  return CaptureEvent(std::move(event));
}

std::string Hub::CaptureMessage(std::string message, Level level) {
  Event event;
  event.level = level;
  event.message = std::move(message);
  return CaptureEvent(std::move(event));
}

void Hub::CaptureTransaction(const TransactionRecord& tx) {
  std::shared_ptr<Client> client;
  ScopeData scope;
  {
    std::lock_guard lock(mu_);
    if (!client_) return;
    client = client_;
    scope = scope_.Data();
  }
  client->CaptureTransaction(tx, scope);
}

bool Hub::Flush(std::chrono::milliseconds limit) const {
  auto client = GetClient();
  // No bound client counts as flushed.
  return !client || client->Flush(limit);
}

const std::shared_ptr<Hub>& CurrentHub() {
  // Built on the first call; initialization of a static local is thread-safe.
  static const std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  return hub;
}

core::Context SetHubOnContext(const core::Context& ctx, std::shared_ptr<Hub> hub) {
  return core::WithValue<HubKey>(ctx, std::move(hub));
}

std::shared_ptr<Hub> GetHubFromContext(const core::Context& ctx) {
  const auto* hub = ctx.Value<HubKey>();
  return hub ? *hub : nullptr;
}

std::shared_ptr<Hub> HubFor(const core::Context& ctx) {
  auto hub = GetHubFromContext(ctx);
  return hub ? hub : CurrentHub();
}

void SetUserContext(const std::string& id, const std::string& email) {
  // SetUser replaces the whole user, so an empty email clears an earlier one.
  CurrentHub()->ConfigureScope([&](Scope& scope) { scope.SetUser(User{id, email}); });
}

void SetGlobalTags(const std::map<std::string, std::string>& tags) {
  CurrentHub()->ConfigureScope([&](Scope& scope) { scope.SetTags(tags); });
}

}  // namespace pelmisto::cli::telemetry::sentry
