// The error reporter's hub: the bound client and the scope (user and tags)
// that every event and transaction sent through it carries. One hub is the
// process's current hub; a context can carry a hub of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cli/telemetry/sentry_client.h"
#include "cli/telemetry/sentry_event.h"
#include "core/context.h"

namespace pelmisto::cli::telemetry::sentry {

// The user and tags attached to what a hub sends.
class Scope {
 public:
  // Replaces the user entirely.
  void SetUser(User user) { data_.user = std::move(user); }
  // Sets one tag, replacing a tag of the same name.
  void SetTag(const std::string& key, std::string value) { data_.tags[key] = std::move(value); }
  // Sets each tag of `tags`; other tags stay.
  void SetTags(const std::map<std::string, std::string>& tags);
  // A copy of the user and tags.
  const ScopeData& Data() const { return data_; }

 private:
  ScopeData data_;
};

// A client (possibly none) and a scope. Safe for concurrent use.
class Hub {
 public:
  explicit Hub(std::shared_ptr<Client> client = nullptr) : client_(std::move(client)) {}

  // The bound client, or null when reporting is off.
  std::shared_ptr<Client> GetClient() const;
  // Binds `client` (null switches reporting off).
  void BindClient(std::shared_ptr<Client> client);
  // Runs `change` on the scope, under the hub's lock.
  void ConfigureScope(const std::function<void(Scope&)>& change);
  // A copy of the scope's user and tags.
  ScopeData ScopeSnapshot() const;

  // Sends `event` with the scope; returns its id, or empty when nothing is sent.
  std::string CaptureEvent(Event event);
  // Sends an error event for a caught failure of type `type` with text `value`.
  std::string CaptureException(std::string type, std::string value);
  // Sends an event holding `message` at `level`.
  std::string CaptureMessage(std::string message, Level level = Level::kInfo);
  // Sends a finished transaction with the scope.
  void CaptureTransaction(const TransactionRecord& tx);
  // Waits up to `limit` for what was sent; true when all went out or nothing is bound.
  bool Flush(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
  Scope scope_;
};

// The process's current hub (it exists from the start, with no client).
const std::shared_ptr<Hub>& CurrentHub();

// A child of `ctx` that carries `hub`.
core::Context SetHubOnContext(const core::Context& ctx, std::shared_ptr<Hub> hub);
// The hub carried by `ctx`, or null.
std::shared_ptr<Hub> GetHubFromContext(const core::Context& ctx);
// The hub carried by `ctx`, else the current hub.
std::shared_ptr<Hub> HubFor(const core::Context& ctx);

// Sets the current hub's user to exactly `id` and `email` (others cleared).
void SetUserContext(const std::string& id, const std::string& email);
// Sets each of `tags` on the current hub's scope; other tags stay.
void SetGlobalTags(const std::map<std::string, std::string>& tags);

}  // namespace pelmisto::cli::telemetry::sentry
