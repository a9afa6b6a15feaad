/*
 * Builds the agent client's typed errors: each constructor composes the visible text, attaches a
 * detail holding the bare message and extra fields, and keeps any cause in the chain where
 * core::ErrorAs finds the detail later.
 */
#include "agentclient/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/secret_filter.h"

namespace pelmisto::agentclient {

namespace {

constexpr size_t kDecodeExcerpt = 100;

std::string textOf(const std::string& message, const core::Error& cause) {
  // With a cause, "spawn failed" and "no such file" give "spawn failed: no such file"; without one
  // the text is the message.
  if (!cause) return message;
  return fmt::format("{}: {}", message, cause.Text());
}

}  // namespace

core::Error NewConnectionError(std::string message, core::Error cause) {
  std::string text = textOf(message, cause);
  return core::Error::Typed(std::move(text), std::make_shared<ConnectionError>(std::move(message)), std::move(cause));
}

core::Error NewCLINotFoundError(std::string path, std::string message) {
  // The path is appended before the copy, so text and detail both read "message: path".
  if (!path.empty()) message = fmt::format("{}: {}", message, path);
  std::string text = message;
  return core::Error::Typed(std::move(text), std::make_shared<CLINotFoundError>(std::move(message), std::move(path)));
}

core::Error NewJSONDecodeError(std::string line, std::int64_t position, core::Error original) {
  // The agent's line is outside text: the cut keeps no piece of a secret.
  const std::string_view whole(line);
  const size_t cut = core::ProcessSecrets()->CutBefore(whole, std::min(kDecodeExcerpt, whole.size()));
  // The excerpt ends at the cut and always gets "...", even when the whole line fits.
  std::string message = fmt::format("Failed to decode JSON: {}...", whole.substr(0, cut));
  std::string text = message;
  auto detail = std::make_shared<JSONDecodeError>(std::move(message), std::move(line), position, original);
  return core::Error::Typed(std::move(text), std::move(detail), std::move(original));
}

core::Error NewMessageParseError(std::string message, Value data) {
  std::string text = message;
  return core::Error::Typed(std::move(text), std::make_shared<MessageParseError>(std::move(message), std::move(data)));
}

std::optional<CLINotFoundError> AsCLINotFoundError(const core::Error& err) {
  // Returns a copy of the detail, which outlives `err`.
  if (const auto* found = core::ErrorAs<CLINotFoundError>(err)) return *found;
  return std::nullopt;
}

}  // namespace pelmisto::agentclient
