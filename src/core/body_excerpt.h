// Outside texts quoted in error texts: a reply body as a short prefix, a
// child's output as its beginning and its end, each marked when cut, so a
// hostile or broken server or program cannot flood the terminal, the report
// or the logs. No cut keeps a piece of a known secret: one that a cut would
// split is left out whole (a whole one is kept, for the output to mask).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/secret_filter.h"

namespace pelmisto::core {

// The longest part of a reply body that an error text quotes.
inline constexpr std::size_t kBodyExcerptLimit = 512;

// `body` itself when it is at most `limit` bytes; else its first `limit`
// bytes (never ending inside a UTF-8 sequence or a secret of `secrets`)
// followed by "... [cut: N bytes in all]".
std::string BodyExcerpt(std::string_view body, std::size_t limit = kBodyExcerptLimit,
                        const SecretFilter& secrets = *ProcessSecrets());

// The most of a child's output stream that an error text quotes.
inline constexpr std::size_t kOutputExcerptLimit = 1024;

// A child's output stream (its standard error, mostly) read piece by piece,
// of which only what an error text quotes is held: the first half of the
// limit and the last half, since programs put their final error last, each
// with a margin of the longest secret's length to tell whether a secret
// crosses a cut. What it holds never passes the limit and the two margins,
// however long the stream.
class OutputExcerpt {
 public:
  // An excerpt whose cuts keep no piece of a secret of `secrets`.
  explicit OutputExcerpt(std::size_t limit = kOutputExcerptLimit,
                         std::shared_ptr<const SecretFilter> secrets = ProcessSecrets());
  // Takes the next piece of the stream.
  void Add(std::string_view piece);
  // Counts the next `n` bytes of the stream without reading them (a caller
  // that can seek reads only the beginning and the end).
  void Skip(std::size_t n);
  // How many bytes the stream had so far, skipped ones included.
  std::size_t Size() const { return size_; }
  // How many of the stream's first bytes it keeps, margin included: a caller
  // that reads only the two ends reads this many from the beginning.
  std::size_t HeadBytes() const { return headLimit_ + secrets_->Longest(); }
  // How many of the stream's last bytes it keeps, margin included.
  std::size_t TailBytes() const { return tailLimit_ + secrets_->Longest(); }
  // The stream itself when it was at most the limit; else its beginning and
  // its end (neither cut inside a UTF-8 sequence or a secret) around
  // "... [N bytes left out] ...".
  std::string Text() const;

 private:
  std::size_t headLimit_;
  std::size_t tailLimit_;
  std::shared_ptr<const SecretFilter> secrets_;
  std::string head_;      // the stream's first bytes, at most HeadBytes()
  bool headOpen_ = true;  // false once bytes went past it or were skipped: the head no longer grows
  std::string tail_;      // the last bytes after the head, at most TailBytes()
  std::size_t size_ = 0;  // every byte so far
};

// OutputExcerpt's text of a whole stream.
std::string ExcerptOf(std::string_view text, std::size_t limit = kOutputExcerptLimit,
                      std::shared_ptr<const SecretFilter> secrets = ProcessSecrets());

}  // namespace pelmisto::core
