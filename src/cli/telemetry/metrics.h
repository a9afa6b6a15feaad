// Product analytics for the command line: events with the properties common
// to every event, sent through the process's analytics client when a write
// key is configured, and nothing at all otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/telemetry/secret_filter.h"
#include "core/http.h"

namespace pelmisto::cli::telemetry {

// An event's properties, in the order they were set.
using Properties = nlohmann::ordered_json;

// The tracking operation handed to parts that send events (the self-update).
using TrackFunc = std::function<void(std::string_view event, Properties* properties)>;

// The analytics endpoint used when POSTHOG_HOST is unset or empty.
inline constexpr std::string_view kDefaultAnalyticsHost = "https://us.i.posthog.com";

// Sets the version reported as "cli_version" ("dev" until set). Call before Init.
void SetVersion(std::string version);

// Creates the process's analytics client when POSTHOG_WRITE_KEY is set and
// not empty, for POSTHOG_HOST or the built-in endpoint; any failure leaves
// analytics off, silently. Called once, at start-up.
void Init();
// As Init, sending through `http` instead of the real HTTP client.
void Init(std::shared_ptr<core::HttpClient> http);

// Sends `event` with the common properties set in `properties` (changed in
// place; null for none). Does nothing, and reads nothing, when analytics is off.
void Track(std::string_view event, Properties* properties = nullptr);

// Sends what is queued (bounded wait) and stops the analytics client; does
// nothing when there is none. Called once, at exit, after the last Track.
void Close();

// Keeps `secret` (the access token) out of analytics properties and error
// reports from now on.
void AddSecret(std::string_view secret);

// The host name, or "unknown".
std::string getHostname();
// "cli_" followed by the host name (or "unknown"); shared by all runs on a host.
std::string getDistinctId();
// The login name of the current user, or "unknown".
std::string getUser();
// The current directory, or "unknown".
std::string getCwd();

}  // namespace pelmisto::cli::telemetry
