// The stream parser: turns the agent program's output, one JSON object per
// line, into typed messages. Safe to share between the reader thread that
// feeds it and threads that reset or measure it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agentclient/messages.h"
#include "core/result.h"

namespace pelmisto::agentclient {

// The buffer limit of the parser of one query: 1 MiB.
inline constexpr std::int64_t kMaxParserBufferSize = 1 << 20;

// What one chunk of output produced: the messages completed by it, in
// order, and the first error met (the messages before it are kept).
struct ParsedLines {
  std::vector<Message> messages;
  core::Error error;
};

// Joins pieces of output until they form one JSON object and reads it by
// its "type". Holds at most `max_buffer_size` bytes of unfinished input.
class Parser {
 public:
  // An empty parser whose buffer may hold at most `max_buffer_size` bytes.
  explicit Parser(std::int64_t max_buffer_size = kMaxParserBufferSize) : maxBufferSize_(max_buffer_size) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Takes one chunk of output (usually a line; several lines allowed).
  ParsedLines ProcessLine(std::string_view chunk);
  // Drops any unfinished input.
  void Reset();
  // The bytes of unfinished input held.
  std::int64_t BufferSize() const;

 private:
  // One trimmed, non-empty piece; the lock is held. Adds a message, if the
  // piece completes one, to `out`.
  core::Error processJSONLineUnlocked(std::string_view piece, std::vector<Message>& out);

  std::string buffer_;
  std::int64_t maxBufferSize_;
  mutable std::mutex mu_;
};

// Reads one decoded JSON object of the stream by its "type"; touches no
// parser state. Errors are MessageParseErrors, or "failed to parse content
// block N: …" around one.
core::Result<Message> ParseMessage(Object object);

// Reads one element of a message's content list.
core::Result<ContentBlock> parseContentBlock(const Value& element);

}  // namespace pelmisto::agentclient
