// The agent client's typed errors: each carries a kind code and an optional
// cause, and is found along an error chain with core::ErrorAs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agentclient/json_value.h"
#include "core/error.h"

namespace pelmisto::agentclient {

// Detail shared by every error of the agent client. The error's text is the
// message, then ": " and the cause's text when a cause is kept.
struct BaseError : core::ErrorDetail {
  std::string message;  // the message without the cause's text
  explicit BaseError(std::string m) : message(std::move(m)) {}
  // The kind code of the error.
  virtual std::string_view Type() const { return "base_error"; }
};

// The agent program could not be reached or started.
struct ConnectionError : BaseError {
  using BaseError::BaseError;
  std::string_view Type() const override { return "connection_error"; }
};

// The agent program is not installed where the client looks for it.
struct CLINotFoundError : BaseError {
  std::string Path;  // the searched path; empty when none
  CLINotFoundError(std::string m, std::string path) : BaseError(std::move(m)), Path(std::move(path)) {}
  std::string_view Type() const override { return "cli_not_found_error"; }
};

// Output of the agent program that is no JSON object, or too long. The
// decoder's error is the cause of the error value.
struct JSONDecodeError : BaseError {
  std::string Line;           // the offending text
  std::int64_t Position = 0;  // where in Line decoding stopped; 0 when unknown
  core::Error OriginalError;  // the decoder's error
  JSONDecodeError(std::string m, std::string line, std::int64_t position, core::Error original)
      : BaseError(std::move(m)), Line(std::move(line)), Position(position), OriginalError(std::move(original)) {}
  std::string_view Type() const override { return "json_decode_error"; }
};

// A JSON object of the stream that is not a valid message or content block.
struct MessageParseError : BaseError {
  Value Data;  // the offending JSON value
  MessageParseError(std::string m, Value data) : BaseError(std::move(m)), Data(std::move(data)) {}
  std::string_view Type() const override { return "message_parse_error"; }
};

// A ConnectionError with `message` and, when given, `cause`.
core::Error NewConnectionError(std::string message, core::Error cause = {});

// A CLINotFoundError without cause; a non-empty `path` is appended to the
// message as "message: path".
core::Error NewCLINotFoundError(std::string path, std::string message);

// A JSONDecodeError reading "Failed to decode JSON: <first 100 bytes of
// line>..." whose cause is `original`.
core::Error NewJSONDecodeError(std::string line, std::int64_t position, core::Error original);

// A MessageParseError with `message` and the offending value.
core::Error NewMessageParseError(std::string message, Value data);

// The first CLINotFoundError along the chain of `err` (itself first), or
// nothing; also nothing for no error.
std::optional<CLINotFoundError> AsCLINotFoundError(const core::Error& err);

}  // namespace pelmisto::agentclient
