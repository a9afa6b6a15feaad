// Keeps a transaction within what the error-reporting service accepts: it
// refuses an item over 1 MB, as it decompresses it, with 413 and keeps
// nothing of it, so an oversized run would lose its whole trace.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/telemetry/sentry_event.h"

namespace pelmisto::cli::telemetry::sentry {

// The most bytes one envelope may take as the service reads it.
inline constexpr std::size_t kMaxEnvelopeBytes = 1000 * 1000;
// What a transaction's envelope is fitted into: the service's limit less a
// margin for what it counts that we do not see.
inline constexpr std::size_t kTransactionEnvelopeBudget = 900 * 1000;

// The payload text of a transaction, as it is sent (secrets already masked).
using PayloadWriter = std::function<std::string(const TransactionRecord&)>;
// Masks the secrets in a value, in place, as the payload writer does.
using ValueScrubber = std::function<void(nlohmann::ordered_json&)>;

// The payload text of `tx` in at most `max_bytes` bytes. While it is longer,
// the largest span data value (of the transaction's own span or a child's)
// is shortened first, as long texts are summarised: its first 1024 bytes,
// as JSON text for an object or array, then "...". A transaction that fits
// is written unchanged. When even every value shortened does not fit, the
// spans that finished last are left out; nothing when not even the
// transaction's own span fits. Values are measured as `write` serialises
// them after `scrub`, one at a time, so the whole unshortened payload is
// never built.
std::optional<std::string> FitTransaction(TransactionRecord tx, std::size_t max_bytes, const PayloadWriter& write,
                                          const ValueScrubber& scrub);

}  // namespace pelmisto::cli::telemetry::sentry
