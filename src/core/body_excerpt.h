// Outside texts quoted in error texts: a reply body as a short prefix, a
// child's output as its beginning and its end, each marked when cut, so a
// hostile or broken server or program cannot flood the terminal, the report
// or the logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmisto::core {

// The longest part of a reply body that an error text quotes.
inline constexpr std::size_t kBodyExcerptLimit = 512;

// `body` itself when it is at most `limit` bytes; else its first `limit`
// bytes (never ending inside a UTF-8 sequence) followed by
// "... [cut: N bytes in all]".
std::string BodyExcerpt(std::string_view body, std::size_t limit = kBodyExcerptLimit);

// The most of a child's output stream that an error text quotes.
inline constexpr std::size_t kOutputExcerptLimit = 1024;

// A child's output stream (its standard error, mostly) read piece by piece,
// of which only what an error text quotes is held: the first half of the
// limit and the last half, since programs put their final error last. What
// it holds never passes the limit, however long the stream.
class OutputExcerpt {
 public:
  explicit OutputExcerpt(std::size_t limit = kOutputExcerptLimit);
  // Takes the next piece of the stream.
  void Add(std::string_view piece);
  // Counts the next `n` bytes of the stream without reading them (a caller
  // that can seek reads only the beginning and the end).
  void Skip(std::size_t n);
  // How many bytes the stream had so far, skipped ones included.
  std::size_t Size() const { return size_; }
  // The stream itself when it was at most the limit; else its beginning and
  // its end (neither cut inside a UTF-8 sequence) around
  // "... [N bytes left out] ...".
  std::string Text() const;

 private:
  std::size_t headLimit_;
  std::size_t tailLimit_;
  std::string head_;      // the stream's first bytes
  bool headOpen_ = true;  // false once bytes were skipped: the head no longer grows
  std::string tail_;      // the last bytes after the head, at most tailLimit_
  std::size_t size_ = 0;  // every byte so far
};

// OutputExcerpt's text of a whole stream.
std::string ExcerptOf(std::string_view text, std::size_t limit = kOutputExcerptLimit);

}  // namespace pelmisto::core
